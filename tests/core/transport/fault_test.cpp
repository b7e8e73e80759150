// Transports against peers and devices that misbehave: connections reset in the middle of a flood,
// a peer that goes while a send is stuck, a client that never reads, hundreds of clients coming
// and going, a device that vanishes and a new one under the same name. Afterwards nothing may be
// left over, and the next connection must work.
#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"
#include "support/callback_recorder.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::string_view connected = "[Client Connected: ";
constexpr std::string_view closed = "[Connection Closed]";

// A period prime to every buffer size: a lost, doubled or swapped piece breaks the sequence.
Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

bool is_start_of(const Bytes& got, const Bytes& whole)
{
    return got.size() <= whole.size() && std::equal(got.begin(), got.end(), whole.begin());
}

// Writes the bytes from its own thread, as fast as the backend takes them, until all are out,
// the connection fails or the thread is asked to stop. fd is a socket or a non-blocking pty master.
std::jthread flood_from(int fd, std::span<const std::uint8_t> bytes, bool is_socket = true)
{
    return std::jthread([fd, bytes, is_socket](std::stop_token stop) mutable {
        while (!bytes.empty() && !stop.stop_requested()) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 50) <= 0)
                continue;
            const ssize_t n = is_socket
                ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                : ::write(fd, bytes.data(), bytes.size());
            if (n > 0)
                bytes = bytes.subspan(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        }
    });
}

std::size_t bytes_waiting(int fd)
{
    int waiting = 0;
    ::ioctl(fd, FIONREAD, &waiting);
    return static_cast<std::size_t>(waiting);
}

// The peer of a backend in the given role: a client of the backend's server, or the connection
// the backend's client made to the test's listener.
struct Peer {
    UniqueFd listener; // client role only
    UniqueFd conn;
};

Peer connect_peer(TcpBackend& backend, CallbackRecorder& reports, bool server_role)
{
    Peer peer;
    if (server_role) {
        const std::size_t seen = reports.count_starting(Direction::info, connected);
        EXPECT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
        peer.conn = loopback::connect_to(backend.bound_port());
        EXPECT_TRUE(wait_until(
            [&] { return reports.count_starting(Direction::info, connected) == seen + 1; }));
    } else {
        peer.listener = loopback::listen_any();
        EXPECT_TRUE(backend
                        .start("127.0.0.1", std::to_string(loopback::port_of(peer.listener.get())),
                            "Client")
                        .success);
        peer.conn = loopback::accept_one(peer.listener.get());
    }
    return peer;
}

// The next connection after a fault: a fresh peer in the same role, served both ways.
void expect_next_connection_works(TcpBackend& backend, CallbackRecorder& reports, bool server_role)
{
    std::optional<Peer> peer;
    if (server_role) {
        const std::size_t seen = reports.count_starting(Direction::info, connected);
        peer.emplace();
        peer->conn = loopback::connect_to(backend.bound_port());
        ASSERT_TRUE(wait_until(
            [&] { return reports.count_starting(Direction::info, connected) == seen + 1; }));
    } else {
        backend.stop();
        peer.emplace(connect_peer(backend, reports, false));
    }
    // Only now is the connection before it over, and every byte it brought reported.
    const std::size_t received = reports.rx_total();
    const std::size_t sent = reports.count(Direction::tx);
    loopback::send_all(peer->conn.get(), as_bytes("next"));
    EXPECT_TRUE(wait_until([&] { return reports.rx_total() == received + 4; }));
    EXPECT_TRUE(backend.send(as_bytes("again")));
    EXPECT_EQ(loopback::receive(peer->conn.get(), 5), Bytes({'a', 'g', 'a', 'i', 'n'}));
    EXPECT_EQ(reports.count(Direction::tx), sent + 1);
}

// The threads and descriptors of the process before a transport's life, to compare with after it.
struct AtRest {
    // Threads first: one on its way out may still hold a descriptor.
    int threads = count_threads_at_rest();
    int fds = count_open_fds();

    bool threads_back() const
    {
        return wait_until([&] { return count_threads() == threads; });
    }
    // Every thread started since has ended, every descriptor opened since is closed.
    void expect_all_back() const
    {
        EXPECT_TRUE(threads_back());
        EXPECT_EQ(count_open_fds(), fds);
    }
};

const bool both_roles[] = {true, false};

const char* role_name(bool server_role)
{
    return server_role ? "server role" : "client role";
}

} // namespace

TEST(TcpFaultTest, PeerResetInTheMiddleOfAFloodEndsOnlyThatConnection)
{
    const Bytes flood = pattern(64u << 20);
    for (bool server_role : both_roles) {
        SCOPED_TRACE(role_name(server_role));
        const AtRest before;
        {
            CallbackRecorder reports;
            TcpBackend backend(reports.callback());
            Peer peer = connect_peer(backend, reports, server_role);
            {
                std::jthread writer = flood_from(peer.conn.get(), flood);
                ASSERT_TRUE(wait_until([&] { return reports.rx_total() >= (1u << 20); }, 30s));
            }
            loopback::reset(peer.conn); // bytes still in flight

            if (!server_role) { // the worker ends with the connection it served
                EXPECT_TRUE(before.threads_back());
            }
            EXPECT_TRUE(is_start_of(reports.rx(), flood)) << "lost, doubled or swapped bytes";
            EXPECT_EQ(reports.count_starting(Direction::info, closed), 0u)
                << "a reset is no orderly close";
            EXPECT_TRUE(backend.is_connected());
            expect_next_connection_works(backend, reports, server_role);
            backend.stop();
        }
        before.expect_all_back();
    }
}

TEST(TcpFaultTest, PeerGoingWhileALargeSendIsStuckFailsTheSend)
{
    const Bytes flood = pattern(64u << 20); // far more than both socket buffers hold
    for (bool server_role : both_roles) {
        SCOPED_TRACE(role_name(server_role));
        const AtRest before;
        {
            CallbackRecorder reports;
            TcpBackend backend(reports.callback());
            // Long enough that only the peer's going can end the send within the test's wait.
            backend.set_send_stall_limit(50s);
            Peer peer = connect_peer(backend, reports, server_role);
            auto sending = std::async(std::launch::async, [&] { return backend.send(flood); });
            // Once the peer holds some of it, the rest waits in the send: the peer goes then.
            ASSERT_TRUE(wait_until([&] { return bytes_waiting(peer.conn.get()) >= 65536; }));
            peer.conn.reset(); // unread bytes: the system answers with a reset

            ASSERT_TRUE(
                wait_until([&] { return sending.wait_for(0s) == std::future_status::ready; }, 10s))
                << "the send is still stuck";
            EXPECT_FALSE(sending.get());
            EXPECT_EQ(reports.count(Direction::tx), 0u);
            EXPECT_FALSE(backend.send(as_bytes("gone"))) << "a send to the reset connection";
            expect_next_connection_works(backend, reports, server_role);
            backend.stop();
        }
        before.expect_all_back();
    }
}

TEST(TcpFaultTest, ClientThatNeverReadsOnlyStallsTheSendsToIt)
{
    const AtRest before;
    {
        CallbackRecorder reports;
        TcpBackend backend(reports.callback());
        backend.set_send_stall_limit(200ms);
        Peer idle = connect_peer(backend, reports, true);

        EXPECT_FALSE(backend.send(pattern(64u << 20)));
        EXPECT_FALSE(backend.send(pattern(1u << 20))) << "the buffers are still full";
        EXPECT_EQ(reports.count(Direction::tx), 0u);
        // The client it gave up on is still served: what it says arrives, and its leaving too.
        loopback::send_all(idle.conn.get(), as_bytes("late"));
        EXPECT_TRUE(wait_until([&] { return reports.rx_total() == 4; }));
        ::shutdown(idle.conn.get(), SHUT_WR);
        EXPECT_TRUE(
            wait_until([&] { return reports.count_starting(Direction::info, closed) == 1; }));
        idle.conn.reset();
        expect_next_connection_works(backend, reports, true);
        backend.stop();
    }
    before.expect_all_back();
}

TEST(TcpFaultTest, FiveHundredClientsComeAndGo)
{
    constexpr int clients = 500;
    CallbackRecorder reports;
    TcpBackend backend(reports.callback());
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    const int fds = count_open_fds();
    const int threads = count_threads();
    Bytes said;
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        UniqueFd client = loopback::connect_to(backend.bound_port());
        ASSERT_TRUE(wait_until([&] {
            return reports.count_starting(Direction::info, connected) == std::size_t(i) + 1;
        }));
        said.push_back(static_cast<std::uint8_t>(i));
        loopback::send_all(client.get(), std::span(said).last(1));
        ASSERT_TRUE(wait_until([&] { return reports.rx_total() == said.size(); }));
        if (i % 2 == 0)
            client.reset(); // orderly
        else
            loopback::reset(client);
    }
    EXPECT_TRUE(
        wait_until([&] { return reports.count_starting(Direction::info, closed) == clients / 2; }));
    EXPECT_EQ(reports.rx(), said);
    EXPECT_TRUE(wait_until([&] { return count_open_fds() == fds; })) << "a client is still open";
    EXPECT_EQ(count_threads(), threads);
    expect_next_connection_works(backend, reports, true);
}

namespace {

// A port name of the user's choosing that points at whichever device is plugged in now.
class PortName {
public:
    PortName()
    {
        char pattern[] = "/tmp/brelto-port-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _dir = pattern;
    }
    ~PortName()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    std::string path() const { return (_dir / "ttyDEVICE").string(); }
    void point_at(const std::string& device)
    {
        const auto fresh = _dir / "fresh";
        std::filesystem::create_symlink(device, fresh);
        std::filesystem::rename(fresh, path());
    }

private:
    std::filesystem::path _dir;
};

} // namespace

TEST(SerialFaultTest, NewDeviceUnderTheSameNameWorksAfterTheOldOneVanished)
{
    const int fds = count_open_fds();
    const int threads = count_threads();
    PortName port;
    CallbackRecorder reports;
    SerialBackend backend(reports.callback());
    const Bytes flood = pattern(64u << 20);
    {
        PtyPair old_device;
        ::fcntl(old_device.master(), F_SETFL, ::fcntl(old_device.master(), F_GETFL) | O_NONBLOCK);
        port.point_at(old_device.slave_path());
        ASSERT_TRUE(backend.start(port.path(), "115200", "8", "None").success);
        {
            std::jthread device = flood_from(old_device.master(), flood, false);
            ASSERT_TRUE(wait_until([&] { return reports.rx_total() >= (1u << 20); }, 30s));
        }
        // Checked before the hang-up: the kernel drops what its line discipline holds then.
        EXPECT_TRUE(is_start_of(reports.rx(), flood));
        old_device.close_master(); // unplugged with bytes in flight
        old_device.close_slave_handle();
        EXPECT_TRUE(wait_until([&] { return count_threads() == threads; })) << "worker still on";
    }
    EXPECT_EQ(reports.count(Direction::info), 0u) << "a vanished device leaves no message";
    backend.stop();

    PtyPair new_device;
    port.point_at(new_device.slave_path());
    const std::size_t before = reports.rx_total();
    ASSERT_TRUE(backend.start(port.path(), "115200", "8", "None").success);
    ASSERT_EQ(::write(new_device.master(), "fresh", 5), 5);
    EXPECT_TRUE(wait_until([&] { return reports.rx_total() == before + 5; }));
    EXPECT_TRUE(backend.send(as_bytes("hello")));
    EXPECT_EQ(new_device.read_master(5), Bytes({'h', 'e', 'l', 'l', 'o'}));
    backend.stop();
    EXPECT_EQ(count_threads(), threads);
    EXPECT_EQ(count_open_fds(), fds + 2); // the new pty's own two
}
