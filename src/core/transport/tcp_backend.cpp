#include "core/transport/tcp_backend.h"

#include "core/base/posix_io.h"
#include "core/base/system_error.h"
#include "core/text/decimal_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

constexpr std::size_t receive_chunk_bytes = 4096;
// One client at a time: a second caller waits in this queue until the first has gone.
constexpr int listen_backlog = 1;
constexpr std::string_view server_role_text = "Server";
constexpr std::string_view connection_closed_line = "[Connection Closed]\n";

Result<std::uint16_t> parse_port(std::string_view text)
{
    const auto parsed = parse_decimal_text(text);
    if (!parsed)
        return parsed.failure();
    const std::int64_t value = *parsed;
    if (value < 0 || value > 65535)
        return Failure{"port number out of range 0-65535: '" + std::string(text) + "'"};
    return static_cast<std::uint16_t>(value);
}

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

Result<void> listen_on(int fd, const sockaddr_in& address)
{
    // No SO_REUSEADDR: a port still held by an earlier connection fails the start visibly.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, listen_backlog) != 0)
        return system_failure(errno);
    return {};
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

// Hands every byte to the system. The socket never blocks, so a peer that stops reading for good
// cannot hold the caller forever: after stall_limit without any progress the send gives up.
bool send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit)
{
    return write_all_within(
        fd, bytes,
        [fd](std::span<const std::uint8_t> rest) {
            // MSG_NOSIGNAL: a peer that has gone must fail this send, not kill the process.
            return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        },
        stall_limit);
}

// The connection a queued send writes to, held open (its number not passed on) until the send is
// over, even if the worker lets go of the client meanwhile.
struct SocketTarget {
    std::shared_ptr<const UniqueFd> conn;

    explicit operator bool() const { return conn != nullptr; }
    const SocketTarget* operator->() const { return this; }

    WriteSome write_some(std::span<const std::uint8_t> bytes) const
    {
        const int fd = conn->get();
        return write_some_retrying(bytes, [fd](std::span<const std::uint8_t> rest) {
            // MSG_NOSIGNAL: a peer that has gone must fail this send, not kill the process.
            return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    }
    RoomWait wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const
    {
        return ::wait_for_room(conn->get(), wake.get(), limit);
    }
};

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

std::string client_connected_line(const sockaddr_in& peer)
{
    std::array<char, INET_ADDRSTRLEN> address{};
    ::inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    return "[Client Connected: " + std::string(address.data()) + ":"
        + std::to_string(ntohs(peer.sin_port)) + "]\n";
}

} // namespace

// What one start() opened, beside what every transport's worker has. The UI thread and the worker
// both own it.
struct TcpBackend::Session : WorkerSession {
    Session(std::shared_ptr<const DataCallback> callback, std::shared_ptr<FlowGate> gate,
        bool is_server)
        : WorkerSession(std::move(callback), std::move(gate)), server_role(is_server)
    {
    }

    std::shared_ptr<const UniqueFd> current_connection()
    {
        std::lock_guard lock(connection_mutex);
        return connection;
    }
    void set_connection(std::shared_ptr<const UniqueFd> conn)
    {
        std::lock_guard lock(connection_mutex);
        connection = std::move(conn);
    }
    void clear_connection(const std::shared_ptr<const UniqueFd>& conn)
    {
        std::lock_guard lock(connection_mutex);
        if (connection == conn)
            connection.reset();
    }

    // Where a queued send goes: the connection of the moment; nowhere in the server role with no
    // client.
    SocketTarget send_target() { return SocketTarget{current_connection()}; }

    const bool server_role;
    UniqueFd listener; // server role; set before the worker starts and fixed from then on

    // The connection send() writes to: the client being served (server role), or the one
    // connection (client role). send() takes its own reference under the lock, so the socket stays
    // open, and its number cannot pass to another descriptor, until the write is over, even if the
    // worker lets go of the client meanwhile.
    std::mutex connection_mutex;
    std::shared_ptr<const UniqueFd> connection;
};

TcpBackend::TcpBackend(DataCallback data_callback) : _link(std::move(data_callback)) {}

TcpBackend::~TcpBackend() = default; // the link stops

StartResult TcpBackend::start(std::string_view ip, std::string_view port, std::string_view mode)
{
    if (auto idle = _link.check_idle(); !idle)
        return idle.failure();
    const bool server_role = mode == server_role_text;
    const auto port_number = parse_port(port);
    if (!port_number)
        return port_number.failure();
    const auto address = resolve_ipv4(ip, *port_number);
    if (!address)
        return address.failure();

    auto session = _link.make_session(server_role);
    if (!session->wake)
        return system_failure(errno);
    UniqueFd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!sock)
        return system_failure(errno);
    if (auto opened =
            server_role ? listen_on(sock.get(), *address) : connect_to(sock.get(), *address);
        !opened)
        return opened.failure(); // the socket closes on the way out
    if (server_role)
        session->listener = std::move(sock);
    else
        session->set_connection(std::make_shared<const UniqueFd>(std::move(sock)));

    return _link.start(std::move(session), server_role ? &_server_listen_thread : &_client_thread,
        (server_role ? "Listening as Server on " : "Connected to ") + std::string(ip) + ":"
            + std::to_string(*port_number));
}

void TcpBackend::stop()
{
    _link.stop(); // the sockets close once the worker no longer polls them
}

SendQueued TcpBackend::queue_send(Bytes raw_bytes)
{
    return _link.queue_send(std::move(raw_bytes));
}

SendQueued TcpBackend::queue_send(std::size_t expected_bytes, SendQueue::Maker make)
{
    return _link.queue_send(expected_bytes, std::move(make));
}

SendProgress TcpBackend::send_progress() const
{
    return _link.send_progress();
}

void TcpBackend::set_send_stall_limit(std::chrono::milliseconds limit)
{
    _link.set_send_stall_limit(limit);
}

bool TcpBackend::send(std::span<const std::uint8_t> raw_bytes)
{
    return _link.send(raw_bytes,
        [](Session& session, std::span<const std::uint8_t> bytes,
            std::chrono::milliseconds stall_limit) {
            const auto target = session.current_connection();
            // No target: a server with no client.
            return target && send_all(target->get(), bytes, stall_limit);
        });
}

std::uint16_t TcpBackend::bound_port() const
{
    const Session* session = _link.session();
    if (!session || !session->listener)
        return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(session->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void TcpBackend::_server_listen_thread(Session& session)
{
    while (session.running) {
        // While a client is served this loop waits in _client_receive_thread, so further callers
        // stay in the backlog until the client has gone.
        std::array<pollfd, 2> fds{
            {{session.wake.get(), POLLIN, 0}, {session.listener.get(), POLLIN, 0}}};
        if (poll_retrying(fds) < 0 || fds[0].revents != 0)
            return;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        UniqueFd client{::accept4(session.listener.get(), reinterpret_cast<sockaddr*>(&peer), &size,
            SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (!client) {
            if (accept_error_is_transient(errno))
                continue;
            return;
        }
        auto conn = std::make_shared<const UniqueFd>(std::move(client));
        session.set_connection(conn);
        if (session.raise(Direction::info, as_bytes(client_connected_line(peer))))
            _client_receive_thread(session, *conn);
        session.clear_connection(conn); // closes it, unless a send() is still writing to it
    }
}

void TcpBackend::_client_thread(Session& session)
{
    // The one connection stays the session's until stop(); the peer going does not end it.
    _client_receive_thread(session, *session.current_connection());
}

void TcpBackend::_client_receive_thread(Session& session, const UniqueFd& conn)
{
    std::array<std::uint8_t, receive_chunk_bytes> buffer;
    // After a full chunk more is likely waiting: read again before asking poll(), which halves
    // the system calls of a busy connection. The stop flag is still checked between chunks.
    bool more_waiting = false;
    while (session.running) {
        if (!session.wait_for_gate())
            return; // stop() woke us: no report
        if (!more_waiting) {
            std::array<pollfd, 2> fds{{{session.wake.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}}};
            if (poll_retrying(fds) < 0 || fds[0].revents != 0)
                return; // stop() woke us: no report
        }
        // Read even on POLLHUP: the last bytes can arrive with the hang-up.
        const auto in_order = session.hold_order();
        const ssize_t received = ::recv(conn.get(), buffer.data(), buffer.size(), 0);
        if (received == 0) {
            session.raise(Direction::info, as_bytes(connection_closed_line));
            return;
        }
        if (received < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return; // reset by the peer, or the like: ends without a report
            more_waiting = false;
            continue;
        }
        more_waiting = static_cast<std::size_t>(received) == buffer.size();
        if (!session.raise(
                Direction::rx, std::span(buffer.data(), static_cast<std::size_t>(received))))
            return;
    }
}
