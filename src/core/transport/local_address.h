#pragma once

#include "core/base/result.h"

#include <string>
#include <string_view>

// The machine's own IPv4 address on the route toward target (dotted IPv4), in dotted form: a UDP
// socket is connected to target, port 80, and asked for its local address. Nothing is sent. On
// failure the system's description.
Result<std::string> local_ipv4_toward(std::string_view target);
