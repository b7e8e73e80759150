/*
 * Lets the kernel's routing choose the source address: connecting a datagram socket fixes its
 * local end, which is then read back as text.
 */
#include "core/transport/local_address.h"

#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr std::uint16_t route_probe_port = 80;

} // namespace

Result<std::string> local_ipv4_toward(std::string_view target)
{
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(route_probe_port);
    // inet_pton needs a terminated string, which a string_view may not be, and returns 0 for
    // malformed text without setting errno, hence the explicit EINVAL.
    if (::inet_pton(AF_INET, std::string(target).c_str(), &remote.sin_addr) != 1)
        return system_failure(EINVAL);

    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock)
        return system_failure(errno);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return system_failure(errno);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return system_failure(errno);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text);
}
