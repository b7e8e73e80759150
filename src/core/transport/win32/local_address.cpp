/*
 * Finds the local IPv4 address the system would use to reach a target: it connects a UDP socket,
 * which sends nothing but makes the system pick a route, then reads back the address the socket
 * got. Winsock has to be up first, and a step that fails ends the call with its error.
 */
#include "core/transport/local_address.h"

// Winsock 2 comes before anything that includes windows.h without WIN32_LEAN_AND_MEAN.
#include "core/base/win32/windows_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

constexpr std::uint16_t route_probe_port = 80;

Failure last_socket_failure()
{
    return windows_failure(static_cast<unsigned long>(::WSAGetLastError()));
}

// Closes the probe's socket on every way out.
struct ProbeSocket {
    SOCKET socket = INVALID_SOCKET;
    ~ProbeSocket()
    {
        if (socket != INVALID_SOCKET)
            ::closesocket(socket);
    }
};

} // namespace

Result<std::string> local_ipv4_toward(std::string_view target)
{
    // Runs once per process; a failed start is kept and returned to later callers too.
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        return windows_failure(static_cast<unsigned long>(started));

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(route_probe_port);
    // Takes dotted addresses only, not host names. Malformed text gives 0 without setting a last
    // error, hence the fixed code.
    if (::inet_pton(AF_INET, std::string(target).c_str(), &remote.sin_addr) != 1)
        return windows_failure(WSAEINVAL);

    ProbeSocket probe;
    probe.socket =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe.socket == INVALID_SOCKET)
        return last_socket_failure();
    if (::connect(probe.socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return last_socket_failure();
    sockaddr_in local{};
    int length = sizeof local;
    // connect() has also bound the socket, so its local address is known now.
    if (::getsockname(probe.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return last_socket_failure();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text);
}
