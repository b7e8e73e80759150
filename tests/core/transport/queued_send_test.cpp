// Sends handed to a transport's sender: the caller never waits for the peer, the bytes go out in
// order and are reported as they go, a second send waits behind the first, the queue's bound
// holds, and stop() ends a stuck send at once without leaving its thread behind.
#include "core/transport/send_queue.h"
#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"
#include "support/callback_recorder.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bytes that show where they stand: a byte lost or moved breaks the run.
Bytes numbered(std::size_t size, std::uint8_t salt = 0)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + salt) & 0xFF);
    return bytes;
}

// Every tx event's bytes, in the order raised.
Bytes tx_bytes(const CallbackRecorder& events)
{
    Bytes all;
    for (const auto& event : events.events()) {
        if (event.direction == Direction::tx)
            all.insert(all.end(), event.text.begin(), event.text.end());
    }
    return all;
}

Bytes joined(const Bytes& first, const Bytes& second)
{
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

} // namespace

TEST(SendQueueTest, RefusesWhatWouldPassItsBoundButAlwaysTakesALoneSend)
{
    SendQueue queue(100);
    EXPECT_TRUE(queue.push(Bytes(250, 1))) << "alone: taken whatever its size";
    EXPECT_FALSE(queue.push(Bytes(1, 2))) << "the bound is already passed";
    ASSERT_EQ(queue.take(), Bytes(250, 1));
    EXPECT_FALSE(queue.push(Bytes(1, 2))) << "the send under way still counts";
    queue.wrote(250);
    EXPECT_EQ(queue.progress().sent, 250u);
    queue.ended(0);
    EXPECT_FALSE(queue.progress().busy());
    EXPECT_EQ(queue.progress().total, 0u);

    EXPECT_TRUE(queue.push(Bytes(60, 3)));
    EXPECT_TRUE(queue.push(Bytes(40, 4))) << "exactly at the bound";
    EXPECT_FALSE(queue.push(Bytes(1, 5)));
    EXPECT_EQ(queue.progress().total, 100u);
    EXPECT_EQ(queue.progress().sends, 2u);
    ASSERT_EQ(queue.take(), Bytes(60, 3)) << "oldest first";
    queue.wrote(20);
    queue.ended(40); // failed after 20 bytes: what it did not write leaves the total
    EXPECT_EQ(queue.progress().total, 60u);
    EXPECT_EQ(queue.progress().sent, 20u);

    queue.close();
    EXPECT_FALSE(queue.progress().busy()) << "what waited is dropped";
    EXPECT_FALSE(queue.take().has_value());
    EXPECT_FALSE(queue.push(Bytes(1, 6)));
}

// A device that reads a little at a time: queue_send returns while almost everything is still to
// go, the device gets every byte of both sends in order, and the tx events, raised as the device
// takes the bytes, add up to exactly what it got.
TEST(QueuedSendTest, SerialSendsGoOutBesideTheCallerInOrder)
{
    PtyPair device;
    CallbackRecorder events;
    SerialBackend port(events.callback());
    ASSERT_TRUE(port.start(device.slave_path(), "115200", "8", "None").success);

    const Bytes first = numbered(256 * 1024, 1);
    const Bytes second = numbered(64 * 1024, 2);
    EXPECT_EQ(port.queue_send(first), SendQueued::queued);
    EXPECT_EQ(port.queue_send(second), SendQueued::queued);
    // Several times what a pty holds: the sends cannot be over before the device reads.
    const SendProgress started = port.send_progress();
    EXPECT_TRUE(started.busy());
    EXPECT_EQ(started.total, first.size() + second.size());
    EXPECT_LT(started.sent, started.total);

    Bytes got;
    for (int turn = 0; turn < 2000 && got.size() < first.size() + second.size(); ++turn) {
        const Bytes chunk = device.read_master(8 * 1024, 20ms);
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(got, joined(first, second));
    ASSERT_TRUE(wait_until([&] { return !port.send_progress().busy(); }));
    EXPECT_EQ(tx_bytes(events), got);
    EXPECT_GT(events.count(Direction::tx), 2u) << "one event per piece the device took";
    port.stop();
}

// A peer that answers each piece it reads with how many bytes it has read so far: in the order
// of events, no answer may come before the tx events of the bytes it answers.
TEST(QueuedSendTest, TxEventsKeepTheirPlaceAmongTheAnswers)
{
    UniqueFd listener = loopback::listen_any();
    CallbackRecorder events;
    TcpBackend backend(events.callback());
    ASSERT_TRUE(
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
            .success);
    UniqueFd peer = loopback::accept_one(listener.get());

    const Bytes sent = numbered(2 * 1024 * 1024);
    std::thread answering([&] {
        std::size_t read = 0;
        while (read < sent.size()) {
            const Bytes chunk = loopback::receive(peer.get(), 32 * 1024, 2s);
            if (chunk.empty())
                return;
            read += chunk.size();
            loopback::send_all(peer.get(), as_bytes("<" + std::to_string(read) + ">"));
        }
    });
    ASSERT_EQ(backend.queue_send(sent), SendQueued::queued);
    answering.join();
    ASSERT_TRUE(wait_until([&] { return !backend.send_progress().busy(); }));
    // The answers arrive as a stream: split it on its own marks.
    ASSERT_TRUE(wait_until([&] {
        const Bytes rx = events.rx();
        return std::string(rx.begin(), rx.end()).ends_with("<" + std::to_string(sent.size()) + ">");
    }));
    backend.stop();

    std::size_t tx_so_far = 0;
    std::size_t answers = 0;
    std::string pending;
    for (const auto& event : events.events()) {
        if (event.direction == Direction::tx) {
            tx_so_far += event.text.size();
            continue;
        }
        pending += event.text;
        for (std::size_t close = pending.find('>'); close != std::string::npos;
             close = pending.find('>')) {
            const std::size_t answered = std::stoul(pending.substr(1, close - 1));
            EXPECT_LE(answered, tx_so_far) << "an answer came before what it answers";
            pending.erase(0, close + 1);
            ++answers;
        }
    }
    EXPECT_EQ(tx_so_far, sent.size());
    EXPECT_GT(answers, 1u);
}

// A peer that never reads, and a stall limit longer than the test may run: only stop() can end
// the send. It does so at once, and the sender's thread is gone when stop() returns, not left to
// finish on its own.
TEST(QueuedSendTest, StopEndsAStuckSendAndLeavesNoThread)
{
    const int threads = count_threads_at_rest();
    const int fds = count_open_fds();
    {
        UniqueFd listener = loopback::listen_any();
        CallbackRecorder events;
        TcpBackend backend(events.callback());
        backend.set_send_stall_limit(600s);
        ASSERT_TRUE(
            backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client")
                .success);
        UniqueFd peer = loopback::accept_one(listener.get());
        ASSERT_EQ(backend.queue_send(numbered(32 * 1024 * 1024)), SendQueued::queued);
        ASSERT_EQ(backend.queue_send(numbered(16)), SendQueued::queued); // waits behind it
        // The socket buffers fill, then nothing moves.
        std::uint64_t sent = 0;
        ASSERT_TRUE(wait_until([&] {
            const std::uint64_t now = backend.send_progress().sent;
            const bool still = now > 0 && now == sent;
            sent = now;
            return still;
        }));
        backend.stop();
        EXPECT_FALSE(backend.send_progress().busy());
        // The connection is closed: the peer reads what was handed to the system, to its end.
        const Bytes arrived = loopback::receive(peer.get(), 64 * 1024 * 1024, 10s);
        EXPECT_GT(arrived.size(), 0u);
        EXPECT_EQ(tx_bytes(events), arrived) << "what went out shows, nothing more";
    }
    EXPECT_EQ(count_threads_at_rest(), threads);
    EXPECT_EQ(count_open_fds(), fds);
}

// Nowhere to go: not connected, or a server with no client. An empty send that reaches its peer
// shows as an empty tx event.
TEST(QueuedSendTest, SendsWithNowhereToGoAreRefusedAndEmptyOnesReported)
{
    CallbackRecorder events;
    TcpBackend backend(events.callback());
    EXPECT_EQ(backend.queue_send(Bytes{1}), SendQueued::nowhere);
    ASSERT_TRUE(backend.start("127.0.0.1", "0", "Server").success);
    EXPECT_EQ(backend.queue_send(Bytes{1}), SendQueued::nowhere);
    EXPECT_FALSE(backend.send_progress().busy());

    UniqueFd client = loopback::connect_to(backend.bound_port());
    ASSERT_TRUE(wait_until([&] { return events.count(Direction::info) == 1; }));
    EXPECT_EQ(backend.queue_send(Bytes{}), SendQueued::queued);
    EXPECT_EQ(backend.queue_send(Bytes{'o', 'k'}), SendQueued::queued);
    EXPECT_EQ(loopback::receive(client.get(), 2), (Bytes{'o', 'k'}));
    ASSERT_TRUE(wait_until([&] { return events.count(Direction::tx) == 2; }));
    const auto all = events.events();
    EXPECT_EQ(all[all.size() - 2], (CallbackRecorder::Event{Direction::tx, ""}));
    EXPECT_EQ(all.back(), (CallbackRecorder::Event{Direction::tx, "ok"}));
    backend.stop();
    EXPECT_EQ(backend.queue_send(Bytes{1}), SendQueued::nowhere);
}
