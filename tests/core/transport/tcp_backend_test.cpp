/*
 * Drives a TCP transport over loopback in both its Server and Client roles while the test plays
 * the peer with plain sockets. What the backend does comes back through its callback, which a
 * recorder logs as info, rx and tx events. Reception runs on a worker thread, so tests wait until
 * the log shows one step before they take the next. Clean-up is judged by process-wide descriptor
 * and thread counts, so any socket a test opens or closes after its baseline must be allowed for
 * in the comparison. Further cases cover back-pressure through a shared gate, stalled sends and
 * callbacks that throw.
 */
#include "core/transport/tcp_backend.h"

#include "core/base/unique_fd.h"
#include "support/callback_recorder.h"
#include "support/loopback.h"
#include "support/process_counts.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a test peer waits for the backend before the test fails instead of hanging.
constexpr int peer_wait_ms = 5000;

std::string text_of(const Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}
Bytes bytes_of(std::string_view text)
{
    // A string iterator does not convert to a byte, so the braces select the range constructor and
    // not a list of two elements.
    return {text.begin(), text.end()};
}

using Event = CallbackRecorder::Event;

// True means that a recv() will not block, not that data is there: poll() also reports a hang-up
// or an error as ready. A timeout (0) and a failed poll (-1) both give false.
bool wait_readable(int fd)
{
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, peer_wait_ms) == 1;
}

// Holds just for an orderly close. A reset makes recv() return -1 and a pending byte makes it
// return 1, so both give false, and in the second case that byte is consumed.
bool peer_sees_end_of_stream(int fd)
{
    std::uint8_t byte = 0;
    return wait_readable(fd) && ::recv(fd, &byte, 1, 0) == 0;
}

// A period prime to the chunk size: a lost, doubled or swapped chunk breaks the sequence.
Bytes counter_pattern(std::size_t size)
{
    Bytes bytes(size);
    // With 251 values before the repeat, losing 4096 bytes shifts the sequence by 4096 % 251 = 80,
    // so the comparison fails at the first byte after the gap.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

// The server names a client by the client's own port, so the text is built from the client's
// descriptor and must be taken while that is still open.
std::string connected_line(int client_fd)
{
    return "[Client Connected: 127.0.0.1:" + std::to_string(loopback::port_of(client_fd)) + "]\n";
}

// Like the window's queue: every event counts against the gate until the consumer releases it.
DataCallback counted_by(std::shared_ptr<FlowGate> gate, DataCallback record)
{
    // The lambda shares ownership of the gate, so the gate lives as long as any copy of the
    // callback does.
    return [gate = std::move(gate), record = std::move(record)](
               Direction direction, std::span<const std::uint8_t> raw_data) {
        // Counted before it is recorded: a consumer that releases what it sees in the log can then
        // never release bytes the gate has not yet been given.
        gate->add(raw_data.size());
        record(direction, raw_data);
    };
}

const std::string closed_line = "[Connection Closed]\n";

} // namespace

// One backend goes through all the rows, so a failure that left it half open would also spoil the
// next row, which expects its own message.
TEST(TcpBackendTest, StartFailuresGiveTheCauseAndLeaveNothingOpen)
{
    // Bound but not listening: the port stays reserved, so no other process can start listening on
    // it, and a connect to it is refused.
    const UniqueFd silent = loopback::bind_any();
    const std::string silent_port = std::to_string(loopback::port_of(silent.get()));
    struct Case {
        const char* name;
        const char* ip;
        std::string port;
        const char* mode;
        const char* expected;
    };
    const Case cases[] = {
        {"port not a number", "127.0.0.1", "abc", "Server", "invalid decimal number: 'abc'"},
        {"port above the range", "127.0.0.1", "70000", "Server",
            "port number out of range 0-65535: '70000'"},
        {"negative port", "127.0.0.1", "-1", "Client", "port number out of range 0-65535: '-1'"},
        // A blank is no part of a host name, so the resolver refuses it without asking anyone.
        {"host that cannot be resolved", "no such host.invalid", "5020", "Client",
            "Name or service not known"},
        // Binding sends nothing: the address is refused because it is not one of ours.
        {"address not on this machine", "192.0.2.1", "0", "Server",
            "Cannot assign requested address"},
        {"nobody listening", "127.0.0.1", silent_port, "Client", "Connection refused"},
    };
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    // Taken while the silent socket is open, so that socket is in both sides of the comparison.
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [success, msg] = backend.start(c.ip, c.port, c.mode);
        EXPECT_FALSE(success);
        EXPECT_EQ(msg, c.expected);
        EXPECT_FALSE(backend.is_connected());
        EXPECT_EQ(backend.bound_port(), 0);
        EXPECT_EQ(count_open_fds(), fds_before);
        EXPECT_EQ(count_threads(), threads_before);
    }
    // The cause of a failed start travels in its return value alone; the callback hears nothing.
    EXPECT_TRUE(log.events().empty());
}

TEST(TcpBackendTest, SuccessTextShowsTheConvertedPort)
{
    // This listener is not accepted from here. The kernel completes the handshake in the backlog,
    // which is enough for the client row to connect.
    const UniqueFd listener = loopback::listen_any(64);
    const std::uint16_t listening_port = loopback::port_of(listener.get());
    const std::uint16_t unused_port = loopback::free_port();
    struct Case {
        const char* name;
        const char* mode;
        std::string port;
        std::string expected;
        std::optional<std::uint16_t> bound; // nullopt: any port the system chose
    };
    // The text carries the port as a parsed number: with 5020, the input " 05020 " is reported as
    // 5020. For port 0 it shows the 0 that was asked for, and the port the system chose is
    // available from bound_port().
    const Case cases[] = {
        {"server, blanks and a leading zero", "Server", " 0" + std::to_string(unused_port) + " ",
            "Listening as Server on 127.0.0.1:" + std::to_string(unused_port), unused_port},
        {"server, system-chosen port", "Server", "0", "Listening as Server on 127.0.0.1:0",
            std::nullopt},
        {"client, blanks and a leading zero", "Client", " 0" + std::to_string(listening_port) + " ",
            "Connected to 127.0.0.1:" + std::to_string(listening_port), 0},
    };
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [success, msg] = backend.start("127.0.0.1", c.port, c.mode);
        EXPECT_TRUE(success);
        EXPECT_EQ(msg, c.expected);
        EXPECT_TRUE(backend.is_connected());
        // Tests whether a value is present, not whether it is nonzero: the client row holds 0 and
        // must take the exact comparison, since a client has no listening port.
        if (c.bound)
            EXPECT_EQ(backend.bound_port(), *c.bound);
        else
            EXPECT_NE(backend.bound_port(), 0);
        // Needed in each row, because a start on an open backend is refused.
        backend.stop();
        EXPECT_FALSE(backend.is_connected());
    }
}

TEST(TcpBackendTest, ServerReportsClientTrafficAndItsLeaving)
{
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    UniqueFd client = loopback::connect_to(backend.bound_port());
    const std::string connected = connected_line(client.get());
    ASSERT_TRUE(wait_until([&] { return log.count(Direction::info) == 1; }));

    ASSERT_TRUE(loopback::send_whole(client.get(), as_bytes("Hello")));
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 5; }));
    EXPECT_TRUE(backend.send(as_bytes("\x01\x02")));
    EXPECT_EQ(loopback::receive(client.get(), 2), bytes_of("\x01\x02"));
    // With a client connected, an empty send succeeds and raises a tx event with no bytes, which
    // the expected list includes.
    EXPECT_TRUE(backend.send({}));

    client.reset();
    ASSERT_TRUE(wait_until([&] { return log.count(Direction::info, closed_line) == 1; }));
    EXPECT_TRUE(backend.is_connected()); // still listening
    // The backend is still open, but a server without a client has no receiver, so the send fails
    // and adds no tx event.
    EXPECT_FALSE(backend.send(as_bytes("nobody")));
    const std::vector<Event> expected{{Direction::info, connected}, {Direction::rx, "Hello"},
        {Direction::tx, "\x01\x02"}, {Direction::tx, ""}, {Direction::info, closed_line}};
    // Comparing the complete list checks the order and also that no extra event slipped in.
    EXPECT_EQ(log.events(), expected);
}

TEST(TcpBackendTest, ServerTakesTheNextClientOnlyAfterTheFirstHasGone)
{
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    UniqueFd first = loopback::connect_to(backend.bound_port());
    // The first client has to be accepted before the second one connects, otherwise which of them
    // is served would not be settled.
    ASSERT_TRUE(wait_until([&] { return log.count(Direction::info) == 1; }));
    // The second caller completes its connect in the backlog and talks before the first does.
    UniqueFd second = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(second.get(), as_bytes("B")));
    ASSERT_TRUE(loopback::send_whole(first.get(), as_bytes("A")));
    // The total says that one byte came, not whose it was. The event list at the end shows that it
    // was A, although B was sent earlier.
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 1; }));
    ASSERT_TRUE(backend.send(as_bytes("to first")));
    EXPECT_EQ(text_of(loopback::receive(first.get(), 8)), "to first");

    const std::string first_connected = connected_line(first.get());
    first.reset();
    // B was waiting in the second connection's socket buffer all along, so it arrives as soon as
    // the server turns to that client.
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 2; }));
    const std::vector<Event> expected{{Direction::info, first_connected}, {Direction::rx, "A"},
        {Direction::tx, "to first"}, {Direction::info, closed_line},
        {Direction::info, connected_line(second.get())}, {Direction::rx, "B"}};
    EXPECT_EQ(log.events(), expected);
}

TEST(TcpBackendTest, ClientReportsTrafficAndThePeerClosingOnce)
{
    const UniqueFd listener = loopback::listen_any(64);
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();
    ASSERT_TRUE(
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
            .success);
    UniqueFd peer = loopback::accept_one(listener.get());

    ASSERT_TRUE(loopback::send_whole(peer.get(), as_bytes("ping")));
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 4; }));
    EXPECT_TRUE(backend.send(as_bytes("pong")));
    EXPECT_EQ(text_of(loopback::receive(peer.get(), 4)), "pong");
    EXPECT_TRUE(backend.send({}));

    peer.reset();
    // Once the worker has ended it can raise no further event, so the count of closed texts below
    // is final.
    ASSERT_TRUE(wait_until([&] { return count_threads() == threads_before; })); // worker ended
    EXPECT_EQ(log.count(Direction::info, closed_line), 1u);
    EXPECT_TRUE(backend.is_connected()); // the peer is gone, but only stop() ends the connection
    // The client role announces no connection through the callback: the first event is the
    // received data.
    const std::vector<Event> expected{{Direction::rx, "ping"}, {Direction::tx, "pong"},
        {Direction::tx, ""}, {Direction::info, closed_line}};
    EXPECT_EQ(log.events(), expected);

    // Writing to a peer that has gone may succeed or fail, but never kills the process.
    backend.send(as_bytes("late"));
    // One write is not enough for this check. The first can be accepted locally and draw a reset
    // from the other end; a write after that fails with EPIPE, which is where SIGPIPE would
    // strike.
    backend.send(as_bytes("later"));
    backend.stop();
    EXPECT_FALSE(backend.is_connected());
    // The test's own peer socket was closed above, so the baseline applies without a correction.
    EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(TcpBackendTest, StopWhileServingEndsAtOnceWithoutClosedLine)
{
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    const UniqueFd client = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(client.get(), as_bytes("x")));
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 1; })); // the worker is serving

    backend.stop();
    // Closed as stop() returns: a worker that had not noticed the stop would still hold the
    // sockets, since stop() then lets it go with its session rather than close them under it.
    EXPECT_EQ(count_open_fds(), fds_before + 1); // only the test's client is left
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads_before; }, 500ms));
    // The worker had already read the x, so the close ends the stream in order. Closing with
    // unread data would send a reset, and this check would fail.
    EXPECT_TRUE(peer_sees_end_of_stream(client.get()));
    // The closed text reports a peer that left, so a stop from this side must not raise it.
    EXPECT_EQ(log.count(Direction::info, closed_line), 0u);
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(backend.bound_port(), 0);
    EXPECT_FALSE(backend.send(as_bytes("after stop")));
    backend.stop(); // a second stop is harmless
}

TEST(TcpBackendTest, StartStopCyclesLeaveNoDescriptorOrThread)
{
    const UniqueFd listener = loopback::listen_any(64);
    const std::string listener_port = std::to_string(loopback::port_of(listener.get()));
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        // The log is shared by all 200 cycles and its totals keep growing, so each cycle waits for
        // an increase over its own starting values.
        const std::size_t infos = log.count(Direction::info);
        const std::size_t received = log.rx_total();
        // Declared inside the loop so that the peer closes when the cycle ends and the next cycle
        // starts from the same descriptor count.
        UniqueFd peer;
        switch (cycle % 4) {
        case 0: // listening only
            ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
            break;
        case 1: // serving a client
            ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
            peer = loopback::connect_to(backend.bound_port());
            ASSERT_TRUE(wait_until([&] { return log.count(Direction::info) == infos + 1; }));
            break;
        case 2: // connected, nothing received
            ASSERT_TRUE(backend.start("127.0.0.1", listener_port, "Client").success);
            // Accepting also empties the backlog. A connection left there would be handed to a
            // later cycle in place of its own.
            peer = loopback::accept_one(listener.get());
            break;
        default: // connected, in the middle of receiving
            ASSERT_TRUE(backend.start("127.0.0.1", listener_port, "Client").success);
            peer = loopback::accept_one(listener.get());
            ASSERT_TRUE(loopback::send_whole(peer.get(), as_bytes("x")));
            ASSERT_TRUE(wait_until([&] { return log.rx_total() == received + 1; }));
            break;
        }
        backend.stop();
        // Checked while the peer is still open, so a worker left behind cannot end on its own.
        ASSERT_TRUE(wait_until([&] { return count_threads() == threads_before; }, 500ms));
        // The listening-only cycles (0, 4, 8 and so on) have no peer; in the others the peer is
        // the one descriptor still open.
        ASSERT_EQ(count_open_fds(), fds_before + (peer ? 1 : 0));
    }
}

TEST(TcpBackendTest, StartWhileOpenIsRefusedAndKeepsTheConnection)
{
    const UniqueFd listener = loopback::listen_any();
    const std::string listener_port = std::to_string(loopback::port_of(listener.get()));
    for (const bool server_role : {true, false}) {
        SCOPED_TRACE(server_role ? "server" : "client");
        CallbackRecorder log;
        TcpBackend backend(log.callback());
        UniqueFd peer;
        if (server_role) {
            ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
            peer = loopback::connect_to(backend.bound_port());
            ASSERT_TRUE(wait_until([&] { return log.count(Direction::info) == 1; }));
        } else {
            ASSERT_TRUE(backend.start("127.0.0.1", listener_port, "Client").success);
            peer = loopback::accept_one(listener.get());
        }
        const int fds = count_open_fds();
        const int threads = count_threads();

        // Either role, either way: one connection at a time, and a refused start touches nothing.
        for (const char* mode : {"Server", "Client"}) {
            // Without the open connection, Client would succeed here and Server would fail because
            // the address is in use. The busy text therefore shows that the open state is checked
            // before any socket work.
            const auto [success, msg] = backend.start("127.0.0.1", listener_port, mode);
            EXPECT_FALSE(success);
            EXPECT_EQ(msg, "Device or resource busy");
        }
        EXPECT_TRUE(backend.is_connected());
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(count_threads(), threads);
        loopback::send_all(peer.get(), as_bytes("in"));
        EXPECT_TRUE(wait_until([&] { return log.rx_total() == 2; }));
        EXPECT_TRUE(backend.send(as_bytes("out")));
        EXPECT_EQ(text_of(loopback::receive(peer.get(), 3)), "out");
    }
}

TEST(TcpBackendTest, SendWithNowhereToGoFailsQuietly)
{
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    EXPECT_FALSE(backend.send(as_bytes("idle")));
    // Having no bytes to send is no shortcut to success: without a connection an empty send fails
    // like any other, and so it does below for a server with no client.
    EXPECT_FALSE(backend.send({}));
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    EXPECT_FALSE(backend.send(as_bytes("no client yet")));
    EXPECT_FALSE(backend.send({}));
    EXPECT_TRUE(log.events().empty());
}

TEST(TcpBackendTest, SendToPeerThatNeverReadsGivesUp)
{
    const UniqueFd listener = loopback::listen_any(64);
    CallbackRecorder log;
    TcpBackend backend(log.callback());
    // The limit is shortened so that the stalled send gives up quickly.
    backend.set_send_stall_limit(200ms);
    ASSERT_TRUE(
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
            .success);
    UniqueFd peer = loopback::accept_one(listener.get());

    // More than both socket buffers hold: the send stalls once they are full.
    const Bytes flood = counter_pattern(64u << 20);
    // Part of the flood has reached the socket buffers by now, yet the send as a whole counts as
    // failed.
    EXPECT_FALSE(backend.send(flood));
    // Closing with unread data resets the connection: the next writes fail with EPIPE, which
    // must come back as false, not as SIGPIPE.
    peer.reset();
    EXPECT_FALSE(backend.send(as_bytes("after reset")));
    EXPECT_FALSE(backend.send(as_bytes("after reset")));
    // Covers all three sends above: a tx event stands for a completed send, so even the partly
    // written flood leaves none.
    EXPECT_EQ(log.count(Direction::tx), 0u);
}

TEST(TcpBackendTest, FloodArrivesWholeAndInOrderBothWays)
{
    const Bytes pattern = counter_pattern(16u << 20);
    for (const char* mode : {"Server", "Client"}) {
        SCOPED_TRACE(mode);
        CallbackRecorder log;
        TcpBackend backend(log.callback());
        const UniqueFd listener = loopback::listen_any(64);
        UniqueFd peer;
        // Wrapped in a string_view to compare the text; == on two char pointers would compare
        // addresses.
        if (std::string_view(mode) == "Server") {
            ASSERT_TRUE(backend.start("127.0.0.1", "0", mode).success);
            peer = loopback::connect_to(backend.bound_port());
            // A server can send only once it has accepted its client, so the flood must not start
            // earlier.
            ASSERT_TRUE(wait_until([&] { return log.count(Direction::info) == 1; }));
        } else {
            ASSERT_TRUE(
                backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), mode)
                    .success);
            peer = loopback::accept_one(listener.get());
        }

        Bytes peer_received;
        // Both directions must drain at the same time. 16 MiB is meant to exceed the socket
        // buffers, so a peer that only wrote or only read would leave the other direction stalled.
        std::thread reader(
            [&] { peer_received = loopback::receive(peer.get(), pattern.size(), 30s); });
        std::thread writer([&] { loopback::send_whole(peer.get(), pattern); });
        const bool sent = backend.send(pattern);
        // Both threads are joined before any check: destroying a joinable std::thread ends the
        // process, and peer_received may be read only after its reader has finished.
        writer.join();
        reader.join();

        EXPECT_TRUE(sent);
        EXPECT_TRUE(peer_received == pattern);
        // The writer being done means that the bytes are in the socket buffers, not that the
        // worker has delivered them, so the log still needs waiting for.
        EXPECT_TRUE(wait_until([&] { return log.rx_total() >= pattern.size(); }));
        EXPECT_TRUE(log.rx() == pattern);
        EXPECT_LE(log.largest_rx(), 4096u);
        // However many writes the 16 MiB took, the callback sees one tx event for one send.
        EXPECT_EQ(log.count(Direction::tx), 1u);
    }
}

TEST(TcpBackendTest, ThrowingCallbackEndsOnlyTheStepThatRaised)
{
    CallbackRecorder log;
    // Atomic because the worker thread reads it for rx events while the test thread reads and
    // changes it.
    std::atomic<bool> fail_events{true};
    TcpBackend backend([record = log.callback(), &fail_events](
                           Direction direction, std::span<const std::uint8_t> raw) {
        // Recorded before the throw, so the log also holds the events whose step then fails.
        record(direction, raw);
        // Info events are spared so that the connected text gets through and the client is served
        // up to its first data.
        if (direction != Direction::info && fail_events)
            throw std::runtime_error("the window could not take the event");
    });

    // Server: the failing rx ends that client only; the next client is served.
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    const UniqueFd first = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(first.get(), as_bytes("boom")));
    EXPECT_TRUE(peer_sees_end_of_stream(first.get()));
    const UniqueFd second = loopback::connect_to(backend.bound_port());
    const std::string second_connected = connected_line(second.get());
    // Waits for this client's exact text, since the log already holds the first client's info
    // event and a plain count could be misread.
    ASSERT_TRUE(wait_until([&] { return log.count(Direction::info, second_connected) == 1; }));
    // A failing tx event fails the send, although the bytes went out.
    EXPECT_FALSE(backend.send(as_bytes("sent")));
    EXPECT_EQ(text_of(loopback::receive(second.get(), 4)), "sent");
    // A client dropped because of a throwing callback did not leave by itself, so no closed text
    // is raised for it.
    EXPECT_EQ(log.count(Direction::info, closed_line), 0u);
    backend.stop();

    // Client: the failing rx ends the worker; the connection stays until stop().
    const UniqueFd listener = loopback::listen_any(64);
    const int threads_before = count_threads();
    ASSERT_TRUE(
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
            .success);
    const UniqueFd peer = loopback::accept_one(listener.get());
    ASSERT_TRUE(loopback::send_whole(peer.get(), as_bytes("boom")));
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads_before; }));
    EXPECT_TRUE(backend.is_connected());
    fail_events = false;
    // The worker has ended, but sending does not depend on it: send() works on the test's thread
    // through the connection that is still open.
    EXPECT_TRUE(backend.send(as_bytes("still open")));
    EXPECT_EQ(text_of(loopback::receive(peer.get(), 10)), "still open");
}

TEST(TcpBackendTest, ClosedFlowGateHoldsTheSenderAndLosesNothing)
{
    constexpr std::size_t high_water = 64 * 1024;
    auto gate = std::make_shared<FlowGate>(high_water, high_water / 2);
    ASSERT_TRUE(*gate);
    CallbackRecorder log;
    TcpBackend backend(counted_by(gate, log.callback()));
    backend.set_flow_gate(gate);
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    UniqueFd client = loopback::connect_to(backend.bound_port());
    const Bytes sent = counter_pattern(std::size_t{32} << 20);

    // Nobody releases: the worker stops at the high-water mark, the socket buffers fill, and the
    // sender is held with the rest of its bytes. Buffers that fill before the worker has had its
    // turn hold the sender only until it reads.
    std::size_t accepted = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const ssize_t n = ::send(client.get(), sent.data() + accepted, sent.size() - accepted,
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                accepted += static_cast<std::size_t>(n);
            // errno means something only after a failed call, so n is tested first. Full buffers
            // alone do not finish the wait; the gate must be closed too, or the worker could still
            // make room.
            return n < 0 && errno == EAGAIN && !gate->is_open();
        },
        10s));
    EXPECT_FALSE(gate->is_open());
    // The gate holds back the next read, not one already under way. With 65535 bytes counted it is
    // still open, and a read of 4096 then brings the total to 69631, just inside the limit of
    // 69632.
    EXPECT_LE(log.rx_total(), high_water + 4096);
    // The difference is what the sender handed over and the worker has not read: it sits in the
    // socket buffers.
    EXPECT_LT(log.rx_total(), accepted);

    // The consumer catches up: every byte arrives, in order.
    std::thread writer(
        [&] { loopback::send_whole(client.get(), std::span(sent).subspan(accepted)); });
    std::size_t released = 0;
    const bool all_arrived = wait_until(
        [&] {
            // Sampled once and used for both the release and the new mark. If the log grows from
            // 69632 to 73728 bytes between two rounds, the second round releases just the 4096 new
            // ones.
            const std::size_t got = log.rx_total();
            gate->release(got - released);
            released = got;
            return got == sent.size();
        },
        20s);
    // Joined before the assertion, which returns from the test on failure and would otherwise
    // destroy a running thread.
    writer.join();
    ASSERT_TRUE(all_arrived);
    EXPECT_TRUE(log.rx() == sent);
}

TEST(TcpBackendTest, StopEndsAWorkerHeldByTheGate)
{
    // With a mark of one byte the first event closes the gate, and nothing here releases it, so
    // the worker stays held until stop().
    auto gate = std::make_shared<FlowGate>(1, 0);
    CallbackRecorder log;
    TcpBackend backend(counted_by(gate, log.callback()));
    backend.set_flow_gate(gate);
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    UniqueFd client = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(client.get(), as_bytes("held")));
    ASSERT_TRUE(wait_until([&] { return !gate->is_open(); }));

    backend.stop();
    // Compared without waiting: the held worker must have ended by the time stop() returns.
    EXPECT_EQ(count_threads(), threads_before);
    // The client was opened after the baseline, so it has to go before the descriptors are
    // compared.
    client.reset();
    EXPECT_EQ(count_open_fds(), fds_before);
}
