// TcpBackend over Winsock, against a peer of the test's own on 127.0.0.1.
#include "core/base/win32/windows_error.h"
#include "core/transport/tcp_backend.h"
#include "support/end_recorder.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace {

// The far side: a plain blocking Winsock socket, closed on every way out of a test.
class Peer {
public:
    Peer()
    {
        // Winsock must be started in the process before ::socket can succeed, and a Peer may be
        // built before any backend has run. Startup calls are counted, so repeating this for each
        // Peer does no harm.
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        _socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    // Takes over a socket that accept() returned. Winsock needs no start here, because the
    // listening Peer has already done it.
    explicit Peer(SOCKET accepted) : _socket(accepted) {}
    // The source is left with INVALID_SOCKET, so its destructor closes nothing and the handle is
    // closed exactly once.
    Peer(Peer&& other) noexcept : _socket(std::exchange(other._socket, INVALID_SOCKET)) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { close(); }

    // Resetting the member makes a second call do nothing, so a test can hang up early and the
    // destructor can still run.
    void close()
    {
        if (_socket != INVALID_SOCKET)
            ::closesocket(_socket);
        _socket = INVALID_SOCKET;
    }
    // Succeeds once the system has completed the handshake, which can be before the listening side
    // has accepted. Tests therefore wait for the backend's own event before relying on the
    // connection.
    bool connect_to(std::uint16_t port)
    {
        sockaddr_in address = loopback(port);
        return ::connect(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Listens on a free port of 127.0.0.1; gives the port.
    std::uint16_t listen()
    {
        // Port 0 lets the system pick a free port. The structure is reused below, where
        // getsockname overwrites it with the port really given.
        sockaddr_in address = loopback(0);
        ::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_socket, 1);
        int size = sizeof address;
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    // Blocks until a caller is queued, so on a single test thread the connection must be made
    // first.
    Peer accept() const { return Peer(::accept(_socket, nullptr, nullptr)); }
    // A partial send counts as failure too, since the number of bytes taken must equal the whole
    // length.
    bool send_text(const std::string& text) const
    {
        return ::send(_socket, text.data(), static_cast<int>(text.size()), 0)
            == static_cast<int>(text.size());
    }
    // Reads until length bytes have come or the connection ends.
    std::string receive_text(std::size_t length) const
    {
        // Winsock takes this option as a DWORD of milliseconds, not a timeval. The limit applies
        // to each recv, not to the whole loop.
        DWORD limit_ms = 5000; // a broken backend fails the test instead of hanging it
        ::setsockopt(_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
            sizeof limit_ms);
        std::string text;
        std::array<char, 4096> buffer{};
        // TCP keeps no message borders, so "hello" may come as "he" and then "llo". The last read
        // is not cut to length: with length 4 and six bytes waiting, all six are returned, and a
        // comparison with "pong" fails.
        while (text.size() < length) {
            const int got = ::recv(_socket, buffer.data(), static_cast<int>(buffer.size()), 0);
            // Zero means the peer closed in order, and a negative value is an error or the
            // timeout. Either way the caller gets the shorter text that came so far.
            if (got <= 0)
                break;
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    SOCKET _socket = INVALID_SOCKET;
};

// One start and stop first: Winsock keeps what it set up on the first use for the process.
void warm_up_winsock()
{
    CallbackRecorder recorder;
    TcpBackend backend(recorder.callback());
    (void)backend.start("127.0.0.1", "0", "Server");
    backend.stop();
}

} // namespace

TEST(WinsockTcpTest, ServerServesAClientBothWaysAndReportsItsEnd)
{
    CallbackRecorder recorder;
    TcpBackend backend(recorder.callback());
    const StartResult started = backend.start("127.0.0.1", "0", "Server");
    ASSERT_TRUE(started.success) << started.msg;
    const std::uint16_t port = backend.bound_port();
    ASSERT_NE(port, 0);
    // The message repeats the port as it was asked for, so the real one can only be learned from
    // bound_port().
    EXPECT_EQ(started.msg, "Listening as Server on 127.0.0.1:0");

    Peer client;
    ASSERT_TRUE(client.connect_to(port));
    // The event comes from the backend's worker, some time after connect returns. This must be an
    // ASSERT, because the next line indexes the first event.
    ASSERT_TRUE(wait_until([&] { return recorder.count(Direction::info) == 1; }));
    // Only the prefix is compared, because the system chooses the client's own port.
    EXPECT_TRUE(recorder.events()[0].text.starts_with("[Client Connected: 127.0.0.1:"));

    ASSERT_TRUE(client.send_text("ping\r\n"));
    // The received events are joined before comparing, as the six bytes may be reported in more
    // than one piece.
    ASSERT_TRUE(wait_until([&] { return received_text(recorder) == "ping\r\n"; }))
        << received_text(recorder);
    ASSERT_TRUE(backend.send(as_bytes("pong")));
    EXPECT_EQ(client.receive_text(4), "pong");
    EXPECT_EQ(recorder.count(Direction::tx, "pong"), 1u);

    client.close();
    // The first info event was the connection, so the count reaches two when the end is reported.
    EXPECT_TRUE(wait_until([&] { return recorder.count(Direction::info) == 2; }));
    EXPECT_EQ(recorder.events().back(),
        (CallbackRecorder::Event{Direction::info, "[Connection Closed]\n"}));
    backend.stop();
}

TEST(WinsockTcpTest, ClientConnectsAndMovesBytesBothWays)
{
    Peer listener;
    const std::uint16_t port = listener.listen();
    CallbackRecorder recorder;
    EndRecorder ends;
    TcpBackend backend(recorder.callback());
    backend.set_link_end_callback(ends.callback());
    const StartResult started = backend.start("127.0.0.1", std::to_string(port), "Client");
    ASSERT_TRUE(started.success) << started.msg;
    EXPECT_EQ(started.msg, "Connected to 127.0.0.1:" + std::to_string(port));
    // start() has already returned success, so the connection is waiting in the listener's queue
    // and this does not block.
    Peer server = listener.accept();

    ASSERT_TRUE(backend.send(as_bytes("hello")));
    EXPECT_EQ(server.receive_text(5), "hello");
    ASSERT_TRUE(server.send_text("world"));
    EXPECT_TRUE(wait_until([&] { return received_text(recorder) == "world"; }));

    server.close();
    EXPECT_TRUE(
        wait_until([&] { return recorder.count(Direction::info, "[Connection Closed]\n") == 1; }));
    EXPECT_TRUE(backend.is_connected()); // until the user disconnects
    // The link end arrives through its own callback, apart from the recorder's events, so it needs
    // a wait of its own before ends()[0] is read.
    ASSERT_TRUE(wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.ends()[0].kind, LinkEnd::Kind::link_lost);
    EXPECT_EQ(ends.ends()[0].reason, peer_closed_reason);
    backend.stop();
    EXPECT_FALSE(backend.is_connected());
}

TEST(WinsockTcpTest, FailedStartsGiveTheSystemsText)
{
    Peer taken;
    const std::uint16_t port = taken.listen();
    CallbackRecorder recorder;
    TcpBackend backend(recorder.callback());

    // The peer still listens on this port, so binding it a second time must fail.
    const StartResult busy = backend.start("127.0.0.1", std::to_string(port), "Server");
    EXPECT_FALSE(busy.success);
    EXPECT_EQ(busy.msg, windows_error_text(WSAEADDRINUSE));
    // Windows ends its system messages with a line break. The comparison above could not notice
    // one left in, since both sides come from the same function.
    EXPECT_FALSE(busy.msg.ends_with("\n"));

    taken.close(); // nobody listens there now
    const StartResult refused = backend.start("127.0.0.1", std::to_string(port), "Client");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.msg, windows_error_text(WSAECONNREFUSED));
    EXPECT_FALSE(backend.is_connected());

    // 65536 is one past the 16-bit range. Narrowed without a check it would become 0, which means
    // any free port, and the start would succeed.
    const StartResult out_of_range = backend.start("127.0.0.1", "65536", "Server");
    EXPECT_EQ(out_of_range.msg, "port number out of range 0-65535: '65536'");
}

TEST(WinsockTcpTest, StopWakesAWaitingAcceptOrReceiveAndLeavesNoHandle)
{
    warm_up_winsock();
    // Counted after the warm-up, so handles that Winsock keeps for the process are already in the
    // baseline.
    const unsigned long before = count_open_handles();
    {
        // The inner scope destroys the client, backend and recorder before the handles are counted
        // again.
        CallbackRecorder recorder;
        TcpBackend server(recorder.callback());
        ASSERT_TRUE(server.start("127.0.0.1", "0", "Server").success);
        server.stop(); // the worker waits for a caller

        ASSERT_TRUE(server.start("127.0.0.1", "0", "Server").success);
        Peer client;
        ASSERT_TRUE(client.connect_to(server.bound_port()));
        // Once the connection is reported the worker has left accept, so the stop below meets it
        // in the other wait, for received bytes.
        ASSERT_TRUE(wait_until([&] { return recorder.count(Direction::info) == 1; }));
        server.stop(); // the worker waits for bytes from its client
        EXPECT_FALSE(server.is_connected());
    }
    // A worker stop() had given up on would still hold its session's socket and events.
    EXPECT_TRUE(wait_until([&] { return count_open_handles() <= before; }))
        << count_open_handles() << " handles, " << before << " before";
}
