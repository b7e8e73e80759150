#pragma once

#include "core/base/flow_gate.h"
#include "core/base/traffic.h"
#include "core/transport/link_end.h"
#include "core/transport/tcp_socket.h"
#include "core/transport/transport_link.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// Carries raw bytes over one IPv4 TCP connection, as a server that serves one client at a time or
// as a client. The UI thread calls start(), stop(), queue_send(), send() and the queries; a worker
// thread waits on its socket and raises "rx" and "info" events; a sender thread writes the queued
// sends and raises "tx" for each piece the system takes; send() raises "tx" on the caller's
// thread.
//
// Each start() opens a Session that owns the sockets, the stop flag and the wake-up the worker
// polls. The worker co-owns it, so that even a worker stop() had to give up on can never touch a
// closed descriptor or a destroyed callback; the sockets close when the last owner lets go.
class TcpBackend {
public:
    explicit TcpBackend(DataCallback data_callback);
    ~TcpBackend(); // stops

    // True from a successful start() until stop(), also after the peer has gone.
    bool is_connected() const { return _link.is_connected(); }
    // mode "Server" listens on ip:port; any other mode connects to it, blocking until the
    // connection is made or the system gives up. Refused while a connection is open: stop()
    // first. On failure what was open stays as it was and msg is the error's description.
    StartResult start(std::string_view ip, std::string_view port, std::string_view mode);
    // Ends the worker and closes every socket. Safe when idle.
    void stop();
    // Hands the bytes to the sender and returns at once: they go to the client being served
    // (server) or to the connection (client) after the sends queued before them, each piece the
    // system takes reported as "tx" as it goes. A send the peer stops taking for the stall limit,
    // or that fails, ends with what went out shown and nothing more said; stop() ends it at once.
    // Nowhere while idle or with no client; full when the sends waiting hold SendQueue's bound.
    SendQueued queue_send(Bytes raw_bytes);
    // The same for bytes that make() gives on the sender's thread when their turn comes (see
    // SendQueue::Maker), about expected_bytes of them.
    SendQueued queue_send(std::size_t expected_bytes, SendQueue::Maker make);
    // How far the queued sends have got.
    SendProgress send_progress() const;
    // Writes all bytes to the client being served (server) or to the connection (client), then
    // raises "tx". False, with no event, when there is nowhere to write or the write failed (also
    // when the peer took nothing for the stall limit, 5 s unless set below); false also when the
    // "tx" callback throws, although the bytes went out.
    bool send(std::span<const std::uint8_t> raw_bytes);
    // The port the listening socket is bound to (server role), 0 if none.
    std::uint16_t bound_port() const;
    // From the next start() on, the receive loop stops reading while the gate is closed and waits
    // for it to open (or for stop()). Without a gate it reads as fast as the peer sends.
    void set_flow_gate(std::shared_ptr<FlowGate> gate) { _link.set_flow_gate(std::move(gate)); }
    // From the next start() on, a worker that ends on its own says so through end, on its own
    // thread: in the client role a reset, an error or the peer closing is the link lost; in the
    // server role a client reset or failing is a client lost (the server waits on), and a
    // listener that fails is the link lost. stop() never says anything.
    void set_link_end_callback(LinkEndCallback end) { _link.set_link_end_callback(std::move(end)); }
    // Shortens the no-progress limit of send(); meant for tests.
    void set_send_stall_limit(std::chrono::milliseconds limit);

private:
    struct Session;

    // The worker's body in each role.
    static void _server_listen_thread(Session& session);
    static void _client_thread(Session& session);
    // Receives from one connection until it ends or stop() is called: the client role's whole
    // worker, and the server role's for each client it accepts.
    static void _client_receive_thread(Session& session, const TcpSocket& conn);
    // A connection that failed: the client role's link, or the server role's client.
    static void _report_connection_end(const Session& session, std::string reason);

    TransportLink<Session> _link; // its session is set from a successful start until stop
};
