#pragma once

#include "core/base/posix/wake_fd.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/base/write_steps.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// One IPv4 TCP socket, listening or connected, and every call the TCP transport makes to the
// operating system. The Windows side has the same members. The socket never blocks in a read or
// a write; the waits below block, each beside a wake-up that stop() signals.
//
// A connected socket takes one reader (the worker) and one writer (a sender) at the same time.
class TcpSocket {
public:
    // What wait() saw.
    enum class Ready : std::uint8_t {
        ready, // an incoming caller (listening), or bytes, the end or an error (connected)
        woken, // the wake-up was signalled
        failed, // the wait itself failed
    };

    // What receive() got.
    struct Received {
        std::size_t count = 0; // bytes at the front of the buffer
        bool closed = false; // the peer ended the connection in order
        bool nothing = false; // nothing waiting yet: wait() again
        bool failed = false; // reset by the peer, or the like
        std::string error{}; // when failed: the platform's text
    };

    struct Accepted;

    TcpSocket() = default;

    // Resolves host (a dotted address or a name) to its first IPv4 address and listens there for
    // one caller at a time; on failure the system's text.
    static Result<TcpSocket> listen(std::string_view host, std::uint16_t port);
    // Resolves host and connects, blocking until the connection is made or the system gives up.
    static Result<TcpSocket> connect(std::string_view host, std::uint16_t port);

    explicit operator bool() const noexcept { return static_cast<bool>(_fd); }

    // Blocks until the socket is ready (see Ready) or wake is signalled; wake wins a tie.
    Ready wait(const WakeFd& wake) const;
    // Takes the next caller of a listening socket without blocking.
    Accepted accept() const;
    // Reads what is waiting, up to the buffer's size, without blocking.
    Received receive(std::span<std::uint8_t> buffer) const;
    // Hands every byte to the system; after stall_limit without any progress (the peer stopped
    // reading) it gives up. False also on an error.
    bool send_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const;
    // A sender's two steps: what one write without blocking took, and a wait until the socket
    // takes bytes again, wake is signalled, or limit has passed.
    WriteSome write_some(std::span<const std::uint8_t> bytes) const;
    RoomWait wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const;
    // The local port the socket is bound to, 0 if none.
    std::uint16_t local_port() const;

private:
    explicit TcpSocket(UniqueFd fd) : _fd(std::move(fd)) {}

    UniqueFd _fd;
};

// A caller TcpSocket::accept() took, or why there is none.
struct TcpSocket::Accepted {
    std::optional<TcpSocket> socket; // empty when accept() failed
    std::string peer; // "a.b.c.d:port"
    bool transient = false; // the failure belonged to that caller alone: wait on
    std::string error{}; // when it failed: the platform's text
};
