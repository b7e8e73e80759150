#pragma once

#include "core/base/traffic.h"
#include "core/base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

// Plain blocking sockets on 127.0.0.1 that play the peer of the program under test.
namespace loopback {

inline sockaddr_in address(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

inline std::uint16_t port_of(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("cannot tell the port of a socket");
    return ntohs(addr.sin_port);
}

// A socket bound to a port the system chose, and not listening: while it is open, nobody answers
// at that port.
inline UniqueFd bind_any()
{
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in addr = address(0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind on 127.0.0.1");
    return fd;
}

// A listening socket on a port the system chose.
inline UniqueFd listen_any(int backlog = 4)
{
    UniqueFd fd = bind_any();
    if (::listen(fd.get(), backlog) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    return fd;
}

// A port nobody listens on right now: bound, looked at and released again.
inline std::uint16_t free_port()
{
    return port_of(bind_any().get());
}

inline UniqueFd connect_to(std::uint16_t port)
{
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in addr = address(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    return fd;
}

// Connects to a listener another process is still starting: tries again every 10 ms until it
// answers; an empty descriptor when it has not within the time limit.
inline UniqueFd connect_when_listening(
    std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        try {
            return connect_to(port);
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() >= deadline)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

inline UniqueFd accept_one(int listener, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        throw std::runtime_error("nobody connected");
    UniqueFd fd{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
    if (!fd)
        throw std::runtime_error("cannot accept a connection");
    return fd;
}

// Sends every byte; false when the connection fails, as it may when the other side goes.
inline bool send_whole(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

inline void send_all(int fd, std::span<const std::uint8_t> bytes)
{
    if (!send_whole(fd, bytes))
        throw std::runtime_error("send failed");
}

// Whatever arrives within the time limit, up to want bytes.
inline Bytes receive(
    int fd, std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Closes with SO_LINGER 0: the other side gets a reset instead of an orderly end, and whatever
// was still in flight is thrown away.
inline void reset(UniqueFd& fd)
{
    const linger abort_on_close{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    fd.reset();
}

} // namespace loopback
