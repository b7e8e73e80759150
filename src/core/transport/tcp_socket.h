#pragma once

// The platform's TcpSocket: one IPv4 TCP socket and every call the TCP transport makes to the
// operating system. Both offer the same members; CMake builds the matching .cpp.
#ifdef _WIN32
#include "core/transport/win32/tcp_socket.h"
#else
#include "core/transport/posix/tcp_socket.h"
#endif
