#pragma once

#include <string>
#include <string_view>

struct LocalAddress {
    bool ok = false;
    std::string text; // dotted IPv4 address, or the system's description of the failure
};

// The machine's own IPv4 address on the route toward target (dotted IPv4): a UDP socket is
// connected to target, port 80, and asked for its local address. Nothing is sent.
LocalAddress local_ipv4_toward(std::string_view target);
