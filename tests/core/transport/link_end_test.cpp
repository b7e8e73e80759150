// How a transport says that its link ended on its own, and that it says nothing when stop() ended
// it.
#include "core/base/unique_fd.h"
#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"
#include "support/callback_recorder.h"
#include "support/end_recorder.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/pty_pair.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

// One way for the peer to end the connection: reset picks an abortive end over an orderly close,
// and reason is the exact text the report must carry.
struct ClientEndCase {
    const char* name;
    bool reset;
    const char* reason;
};

class TcpClientLinkEnd : public ::testing::TestWithParam<ClientEndCase> {};

// Runs the backend as a client of the test's own listener, lets the peer end the connection in the
// way the case names, and checks the single report, the log line and the state that stays until
// stop().
TEST_P(TcpClientLinkEnd, IsReportedOnceWithItsReason)
{
    const ClientEndCase& end_case = GetParam();
    const UniqueFd listener = loopback::listen_any();
    CallbackRecorder log;
    // Both recorders are declared before the backend, so they are destroyed after it and outlive
    // the callbacks it holds.
    EndRecorder ends;
    TcpBackend backend(log.callback());
    backend.set_link_end_callback(ends.callback());
    // Taken before start(), so the count comes back to this value only once the thread that
    // start() adds has ended.
    const int threads_before = count_threads();
    ASSERT_TRUE(
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
            .success);
    UniqueFd peer = loopback::accept_one(listener.get());
    ASSERT_TRUE(loopback::send_whole(peer.get(), as_bytes("last words")));
    // All 10 bytes of "last words" must be in before the peer goes, since a reset can discard data
    // the receiver has not read yet.
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 10; }));

    if (end_case.reset)
        loopback::reset(peer);
    else
        peer.reset();
    // Waiting for the thread to end, not for the first report, lets the next line check for
    // exactly one: a duplicate from that thread would already be counted.
    ASSERT_TRUE(wait_until([&] { return count_threads() == threads_before; }));
    ASSERT_EQ(ends.count(), 1u);
    EXPECT_EQ(ends.ends()[0].kind, LinkEnd::Kind::link_lost);
    EXPECT_EQ(ends.ends()[0].reason, end_case.reason);
    // The log says what it always said: the closing line for an orderly end, nothing for a reset.
    EXPECT_EQ(log.count(Direction::info, "[Connection Closed]\n"), end_case.reset ? 0u : 1u);
    EXPECT_TRUE(backend.is_connected()); // only stop() ends the connection
    backend.stop();
    // Stopping a link that has already ended must not add a second report.
    EXPECT_EQ(ends.count(), 1u);
}

// The case's name becomes the test's suffix, so it has to be unique and made of characters gtest
// accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Ends, TcpClientLinkEnd,
    ::testing::Values(ClientEndCase{"closed", false, peer_closed_reason},
        ClientEndCase{"reset", true, "Connection reset by peer"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// In the server role a client's end is not the link's end: an orderly close goes unreported, a
// reset is reported as client_lost, and the listener goes on taking clients.
TEST(TcpServerLinkEnd, AResetClientIsLostAndTheServerServesTheNext)
{
    CallbackRecorder log;
    EndRecorder ends;
    TcpBackend backend(log.callback());
    backend.set_link_end_callback(ends.callback());
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);

    UniqueFd first = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(first.get(), as_bytes("a")));
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 1; }));
    first.reset(); // an orderly goodbye is nothing amiss
    UniqueFd second = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(second.get(), as_bytes("b")));
    // The second client's byte shows that the server has moved on from the first, so the zero
    // below is not merely read too early.
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 2; }));
    EXPECT_EQ(ends.count(), 0u);

    loopback::reset(second);
    ASSERT_TRUE(wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.ends()[0].kind, LinkEnd::Kind::client_lost);
    EXPECT_EQ(ends.ends()[0].reason, "Connection reset by peer");

    const UniqueFd third = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(loopback::send_whole(third.get(), as_bytes("c")));
    // Three bytes in total, one from each client: the third arrives only if the reset did not end
    // the server's loop.
    EXPECT_TRUE(wait_until([&] { return log.rx_total() == 3; })) << "the server waits on";
    backend.stop();
    // The third client is still connected when stop() runs, and the count stays at the one report
    // for the reset.
    EXPECT_EQ(ends.count(), 1u);
}

TEST(SerialLinkEnd, ARemovedDeviceIsReportedWithThePlatformsText)
{
    CallbackRecorder log;
    EndRecorder ends;
    SerialBackend backend(log.callback());
    backend.set_link_end_callback(ends.callback());
    PtyPair device;
    ASSERT_TRUE(backend.start(device.slave_path(), "9600", "8", "None").success);
    device.write_all(as_bytes("reading 1\n"));
    // "reading 1\n" is 10 bytes; they are read before the hang-up, which may drop what is still
    // buffered in the terminal.
    ASSERT_TRUE(wait_until([&] { return log.rx_total() == 10; }));

    // With the master closed, the port's side of the pty is hung up, which stands in for
    // unplugging the device.
    device.close_master();
    ASSERT_TRUE(wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.ends()[0].kind, LinkEnd::Kind::link_lost);
    // A pty's port side reads EIO once its master has gone; a tty that hung up reads the end.
    const std::string reason = ends.ends()[0].reason;
    EXPECT_TRUE(reason == "Input/output error" || reason == device_hung_up_reason) << reason;
    EXPECT_EQ(log.count(Direction::info), 0u) << "the log says nothing of it";
    backend.stop();
    EXPECT_EQ(ends.count(), 1u);
}

// Both transports report to one recorder, so a single zero at the end covers them both over three
// rounds of start and stop on the same objects.
TEST(LinkEnd, StopSaysNothingInEitherTransport)
{
    CallbackRecorder log;
    EndRecorder ends;
    SerialBackend serial(log.callback());
    serial.set_link_end_callback(ends.callback());
    TcpBackend tcp(log.callback());
    tcp.set_link_end_callback(ends.callback());
    PtyPair device;
    const UniqueFd listener = loopback::listen_any();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(serial.start(device.slave_path(), "9600", "8", "None").success);
        ASSERT_TRUE(
            tcp.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
                .success);
        // Accepting first makes sure stop() meets an established connection; peer stays open until
        // the round ends, so the end can only come from the backend's side.
        const UniqueFd peer = loopback::accept_one(listener.get());
        serial.stop();
        tcp.stop();
    }
    EXPECT_EQ(ends.count(), 0u);
}

} // namespace
