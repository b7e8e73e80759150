#include "core/transport/posix/tcp_socket.h"

#include "core/base/posix/posix_io.h"
#include "core/base/system_error.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// One caller at a time: a second caller waits in this queue until the first has gone.
constexpr int listen_backlog = 1;

// The first IPv4 address of a dotted address or a host name, with the port filled in.
Result<sockaddr_in> resolve_ipv4(std::string_view host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
    if (status == EAI_SYSTEM)
        return system_failure(errno);
    if (status != 0)
        return Failure{::gai_strerror(status)};
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

Result<UniqueFd> new_socket()
{
    UniqueFd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!sock)
        return system_failure(errno);
    return sock;
}

// Connects a non-blocking socket and waits for the outcome with no limit of our own, like a
// blocking connect, but a signal cannot leave the attempt half done.
Result<void> connect_to(int fd, const sockaddr_in& address)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return {};
    if (errno != EINPROGRESS)
        return system_failure(errno);
    std::array<pollfd, 1> fds{{{fd, POLLOUT, 0}}};
    if (poll_retrying(fds) < 0)
        return system_failure(errno);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return system_failure(errno);
    if (error != 0)
        return system_failure(error);
    return {};
}

// Errors accept() passes on from a connection that failed while it waited in the queue; the
// listening socket itself is fine.
bool accept_error_is_transient(int error)
{
    switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

std::string address_text(const sockaddr_in& peer)
{
    std::array<char, INET_ADDRSTRLEN> address{};
    ::inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    return std::string(address.data()) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace

Result<TcpSocket> TcpSocket::listen(std::string_view host, std::uint16_t port)
{
    const auto address = resolve_ipv4(host, port);
    if (!address)
        return address.failure();
    auto sock = new_socket();
    if (!sock)
        return sock.failure();
    // No SO_REUSEADDR: a port still held by an earlier connection fails the start visibly.
    if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0
        || ::listen(sock->get(), listen_backlog) != 0)
        return system_failure(errno); // the socket closes on the way out
    return TcpSocket(*std::move(sock));
}

Result<TcpSocket> TcpSocket::connect(std::string_view host, std::uint16_t port)
{
    const auto address = resolve_ipv4(host, port);
    if (!address)
        return address.failure();
    auto sock = new_socket();
    if (!sock)
        return sock.failure();
    if (auto connected = connect_to(sock->get(), *address); !connected)
        return connected.failure();
    return TcpSocket(*std::move(sock));
}

TcpSocket::Ready TcpSocket::wait(const WakeFd& wake) const
{
    std::array<pollfd, 2> fds{{{wake.get(), POLLIN, 0}, {_fd.get(), POLLIN, 0}}};
    if (poll_retrying(fds) < 0)
        return Ready::failed;
    return fds[0].revents != 0 ? Ready::woken : Ready::ready;
}

TcpSocket::Accepted TcpSocket::accept() const
{
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    UniqueFd client{::accept4(
        _fd.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (!client) {
        const int error = errno;
        return {.socket = std::nullopt,
            .peer = {},
            .transient = accept_error_is_transient(error),
            .error = system_error_text(error)};
    }
    return {.socket = TcpSocket(std::move(client)), .peer = address_text(peer), .transient = false};
}

TcpSocket::Received TcpSocket::receive(std::span<std::uint8_t> buffer) const
{
    const ssize_t received = ::recv(_fd.get(), buffer.data(), buffer.size(), 0);
    if (received == 0)
        return {.closed = true};
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return {.nothing = true};
        return {.failed = true, .error = system_error_text(errno)};
    }
    return {.count = static_cast<std::size_t>(received)};
}

bool TcpSocket::send_all(
    std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const
{
    const int fd = _fd.get();
    return write_all_within(
        fd, bytes,
        [fd](std::span<const std::uint8_t> rest) {
            // MSG_NOSIGNAL: a peer that has gone must fail this send, not kill the process.
            return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        },
        stall_limit);
}

WriteSome TcpSocket::write_some(std::span<const std::uint8_t> bytes) const
{
    const int fd = _fd.get();
    return write_some_retrying(bytes, [fd](std::span<const std::uint8_t> rest) {
        // MSG_NOSIGNAL: a peer that has gone must fail this send, not kill the process.
        return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

RoomWait TcpSocket::wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const
{
    return ::wait_for_room(_fd.get(), wake.get(), limit);
}

std::uint16_t TcpSocket::local_port() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}
