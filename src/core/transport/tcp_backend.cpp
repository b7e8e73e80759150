#include "core/transport/tcp_backend.h"

#include "core/text/decimal_text.h"

#include <array>
#include <mutex>
#include <utility>

namespace {

constexpr std::size_t receive_chunk_bytes = 4096;
constexpr std::string_view server_role_text = "Server";
constexpr std::string_view connection_closed_line = "[Connection Closed]\n";
constexpr const char* listen_wait_failed_reason = "waiting for callers failed";
constexpr const char* receive_wait_failed_reason = "waiting for the peer failed";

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

std::string client_connected_line(const std::string& peer)
{
    return "[Client Connected: " + peer + "]\n";
}

// The connection a queued send writes to, held open (its socket not passed on) until the send is
// over, even if the worker lets go of the client meanwhile.
struct SocketTarget {
    std::shared_ptr<const TcpSocket> conn;

    explicit operator bool() const { return conn != nullptr; }
    const TcpSocket* operator->() const { return conn.get(); }
};

} // namespace

// What one start() opened, beside what every transport's worker has. The UI thread and the worker
// both own it.
struct TcpBackend::Session : WorkerSession {
    Session(std::shared_ptr<const DataCallback> callback, std::shared_ptr<FlowGate> gate,
        bool is_server)
        : WorkerSession(std::move(callback), std::move(gate)), server_role(is_server)
    {
    }

    std::shared_ptr<const TcpSocket> current_connection()
    {
        std::lock_guard lock(connection_mutex);
        return connection;
    }
    void set_connection(std::shared_ptr<const TcpSocket> conn)
    {
        std::lock_guard lock(connection_mutex);
        connection = std::move(conn);
    }
    void clear_connection(const std::shared_ptr<const TcpSocket>& conn)
    {
        std::lock_guard lock(connection_mutex);
        if (connection == conn)
            connection.reset();
    }

    // Where a queued send goes: the connection of the moment; nowhere in the server role with no
    // client.
    SocketTarget send_target() { return SocketTarget{current_connection()}; }

    const bool server_role;
    TcpSocket listener; // server role; set before the worker starts and fixed from then on

    // The connection send() writes to: the client being served (server role), or the one
    // connection (client role). send() takes its own reference under the lock, so the socket stays
    // open, and its number cannot pass to another descriptor, until the write is over, even if the
    // worker lets go of the client meanwhile.
    std::mutex connection_mutex;
    std::shared_ptr<const TcpSocket> connection;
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

    auto session = _link.make_session(server_role);
    if (!session->wake)
        return wake_failure();
    auto sock =
        server_role ? TcpSocket::listen(ip, *port_number) : TcpSocket::connect(ip, *port_number);
    if (!sock)
        return sock.failure();
    if (server_role)
        session->listener = *std::move(sock);
    else
        session->set_connection(std::make_shared<const TcpSocket>(*std::move(sock)));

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
            return target && target->send_all(bytes, stall_limit);
        });
}

std::uint16_t TcpBackend::bound_port() const
{
    const Session* session = _link.session();
    if (!session || !session->listener)
        return 0;
    return session->listener.local_port();
}

void TcpBackend::_server_listen_thread(Session& session)
{
    while (session.running) {
        // While a client is served this loop waits in _client_receive_thread, so further callers
        // stay in the backlog until the client has gone.
        const TcpSocket::Ready ready = session.listener.wait(session.wake);
        if (ready == TcpSocket::Ready::failed)
            session.report_end(LinkEnd::Kind::link_lost, listen_wait_failed_reason);
        if (ready != TcpSocket::Ready::ready)
            return;
        TcpSocket::Accepted client = session.listener.accept();
        if (!client.socket) {
            if (client.transient)
                continue;
            session.report_end(LinkEnd::Kind::link_lost, client.error);
            return;
        }
        auto conn = std::make_shared<const TcpSocket>(*std::move(client.socket));
        session.set_connection(conn);
        if (session.raise(Direction::info, as_bytes(client_connected_line(client.peer))))
            _client_receive_thread(session, *conn);
        session.clear_connection(conn); // closes it, unless a send() is still writing to it
    }
}

void TcpBackend::_client_thread(Session& session)
{
    // The one connection stays the session's until stop(); the peer going does not end it.
    _client_receive_thread(session, *session.current_connection());
}

void TcpBackend::_client_receive_thread(Session& session, const TcpSocket& conn)
{
    std::array<std::uint8_t, receive_chunk_bytes> buffer;
    // After a full chunk more is likely waiting: read again before asking poll(), which halves
    // the system calls of a busy connection. The stop flag is still checked between chunks.
    bool more_waiting = false;
    while (session.running) {
        if (!session.wait_for_gate())
            return; // stop() woke us: no report
        if (!more_waiting) {
            const TcpSocket::Ready ready = conn.wait(session.wake);
            if (ready == TcpSocket::Ready::failed)
                _report_connection_end(session, receive_wait_failed_reason);
            if (ready != TcpSocket::Ready::ready)
                return; // stop() woke us: no report
        }
        // Read even on a hang-up: the last bytes can arrive with it.
        const auto in_order = session.hold_order();
        const TcpSocket::Received received = conn.receive(buffer);
        if (received.closed) {
            session.raise(Direction::info, as_bytes(connection_closed_line));
            if (!session.server_role) // a server's client leaving in order is nothing amiss
                session.report_end(LinkEnd::Kind::link_lost, peer_closed_reason);
            return;
        }
        if (received.failed) {
            // Reset by the peer, or the like: no line in the log.
            _report_connection_end(session, received.error);
            return;
        }
        if (received.nothing) {
            more_waiting = false;
            continue;
        }
        more_waiting = received.count == buffer.size();
        if (!session.raise(Direction::rx, std::span(buffer.data(), received.count)))
            return;
    }
}

void TcpBackend::_report_connection_end(const Session& session, std::string reason)
{
    session.report_end(session.server_role ? LinkEnd::Kind::client_lost : LinkEnd::Kind::link_lost,
        std::move(reason));
}
