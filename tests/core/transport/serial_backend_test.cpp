#include "core/transport/serial_backend.h"

#include "core/base/flow_gate.h"
#include "core/transport/posix/serial_termios.h"
#include "core/transport/posix/serial_termios2.h"
#include "core/transport/serial_line.h"
#include "support/callback_recorder.h"
#include "support/process_counts.h"
#include "support/processor_time.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Little-endian 32-bit counters: a lost, repeated or swapped chunk shows up as a mismatch.
Bytes counter_pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i / 4) >> (8 * (i % 4)));
    return bytes;
}

// Where got stops being the start of expected; nullopt when it is a prefix (or all of it).
std::optional<std::size_t> first_mismatch(const Bytes& got, const Bytes& expected)
{
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i >= expected.size() || got[i] != expected[i])
            return i;
    }
    return std::nullopt;
}

// Plays the device on the pty master from its own thread until every byte is out or stop is asked.
std::jthread play_device(int master, std::span<const std::uint8_t> bytes)
{
    return std::jthread([master, bytes](std::stop_token stop) mutable {
        while (!bytes.empty() && !stop.stop_requested()) {
            pollfd fds[1] = {{master, POLLOUT, 0}};
            if (::poll(fds, 1, 50) <= 0)
                continue;
            const ssize_t n = ::write(master, bytes.data(), bytes.size());
            if (n > 0)
                bytes = bytes.subspan(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        }
    });
}

// Reads what the port sent to the device, until count bytes came or the time ran out.
Bytes read_from_device(int master, std::size_t count, std::chrono::milliseconds limit = 10s)
{
    Bytes bytes;
    std::uint8_t buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[1] = {{master, POLLIN, 0}};
        if (::poll(fds, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool device_has_input(int master, std::chrono::milliseconds wait)
{
    pollfd fds[1] = {{master, POLLIN, 0}};
    return ::poll(fds, 1, static_cast<int>(wait.count())) > 0;
}

// Processor time the whole process burns while this thread sleeps 300 ms: near zero unless a
// thread spins. A spinning worker would burn about all of it.
std::chrono::duration<double> cpu_spent_while_idle()
{
    return std::chrono::duration<double>(
        process_cpu_seconds_during([] { std::this_thread::sleep_for(300ms); }));
}
constexpr std::chrono::milliseconds idle_cpu_limit{60};

class SerialBackendTest : public ::testing::Test {
protected:
    SerialBackendTest()
    {
        // The device side must never block, so a stuck test can still give up.
        ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
    }

    StartResult start_default() { return backend.start(pty.slave_path(), "115200", "8", "None"); }

    PtyPair pty;
    CallbackRecorder recorder;
    SerialBackend backend{recorder.callback()};
};

TEST(SerialLineTest, TypedSettingsBecomeTermiosFlags)
{
    struct Case {
        const char* baudrate;
        const char* bytesize;
        const char* parity;
        tcflag_t size;
        tcflag_t parity_flags;
        std::optional<speed_t> speed; // nullopt: set by number afterwards, left alone here
    };
    const Case cases[] = {
        {"9600", "8", "None", CS8, 0, B9600},
        {"115200", "7", "Even", CS7, PARENB, B115200},
        {"300", "5", "Odd", CS5, PARENB | PARODD, B300},
        {"1200", "6", "Mark", CS6, PARENB | PARODD | CMSPAR, B1200},
        {"4000000", "8", "Space", CS8, PARENB | CMSPAR, B4000000},
        {" 0057600 ", " 07 ", "even", CS7, 0, B57600},
        {"250000", "8", "ODD", CS8, 0, std::nullopt},
        {"31250", "5", "Mark ", CS5, 0, std::nullopt},
    };
    // Whatever the port held before, every bit we own must come out right.
    termios noise{};
    std::memset(&noise, 0xff, sizeof noise);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.baudrate) + "/" + c.bytesize + "/" + c.parity);
        const auto line = parse_line_settings(c.baudrate, c.bytesize, c.parity);
        ASSERT_TRUE(line) << line.error();
        const termios tio = line_termios(noise, *line);

        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_flags);
        EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD | HUPCL), CLOCAL | CREAD | HUPCL);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL | IGNCR), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        if (c.speed) {
            EXPECT_EQ(::cfgetospeed(&tio), *c.speed);
            EXPECT_EQ(::cfgetispeed(&tio), *c.speed);
            EXPECT_EQ(tio.c_cflag & CIBAUD, 0u);
        } else {
            EXPECT_EQ(tio.c_cflag & CBAUD, tcflag_t{CBAUD});
        }
    }
}

TEST_F(SerialBackendTest, StartFailuresLeaveNothingOpen)
{
    ASSERT_TRUE(start_default().success); // holds the pty for the "busy" row
    const std::string busy = pty.slave_path();
    struct Case {
        const char* name;
        std::string port;
        const char* baudrate;
        const char* bytesize;
        const char* msg;
    };
    // A text refused before opening names the text; opening the busy pty first would say busy.
    const Case cases[] = {
        {"baud rate that is no number", busy, "12x", "8", "invalid decimal number: '12x'"},
        {"baud rate zero", busy, "0", "8", "invalid baud rate: '0'"},
        {"too many data bits", busy, "9600", "9", "invalid number of data bits: '9' (5 to 8)"},
        {"too few data bits", busy, "9600", " 4", "invalid number of data bits: ' 4' (5 to 8)"},
        {"missing device", "/dev/brelto-no-such-port", "9600", "8", "No such file or directory"},
        {"not a terminal", "/dev/null", "9600", "8", "Inappropriate ioctl for device"},
        {"second opener", busy, "9600", "8", "Device or resource busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackRecorder other_recorder;
        SerialBackend other(other_recorder.callback());
        const int threads = count_threads_at_rest();
        const int fds = count_open_fds();
        const StartResult result = other.start(c.port, c.baudrate, c.bytesize, "None");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.msg, c.msg);
        EXPECT_FALSE(other.is_connected());
        EXPECT_FALSE(other.send(as_bytes("x")));
        other.stop();
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(count_threads(), threads);
        EXPECT_TRUE(other_recorder.events().empty());
    }

    // A start on an open backend is refused and leaves the open port working.
    const StartResult again = backend.start("/dev/null", "9600", "8", "None");
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.msg, "Device or resource busy");
    EXPECT_TRUE(backend.is_connected());
    ASSERT_EQ(::write(pty.master(), "ok", 2), 2);
    EXPECT_TRUE(wait_until([&] { return recorder.rx_total() == 2; }));
}

// A pty keeps no parity and no data size but 8. When that is all a new setting would change, the
// C library reports the setting as refused; odd, mark and space parity leave PARODD or CMSPAR
// behind. Either way shows what the backend asked the driver for.
TEST_F(SerialBackendTest, RefusedSettingFailsTheStartAndFreesTheDevice)
{
    ASSERT_TRUE(start_default().success);
    backend.stop();
    const int threads = count_threads_at_rest();
    const int fds = count_open_fds();
    const StartResult refused = backend.start(pty.slave_path(), "115200", "8", "Even");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.msg, "Invalid argument");
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
    // Not left exclusive or locked: the next start gets the device.
    EXPECT_TRUE(start_default().success);
}

TEST_F(SerialBackendTest, ReadsTypedNumbersAndTakesOnlyExactParityNames)
{
    struct Case {
        const char* baudrate;
        const char* bytesize;
        const char* parity;
        speed_t speed;
    };
    const Case cases[] = {
        {" 0115200 ", " 08 ", "even", B115200},
        {"115200", "8", "mark", B115200},
        {"115200", "0008", "ODD", B115200},
        {"\t57600\n", "8", "space", B57600},
        {"300", "8", "", B300},
    };
    const UniqueFd probe = open_probe(pty.slave_path());
    ASSERT_TRUE(start_default().success);
    backend.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.baudrate) + "/" + c.bytesize + "/" + c.parity);
        const StartResult result =
            backend.start(pty.slave_path(), c.baudrate, c.bytesize, c.parity);
        EXPECT_TRUE(result.success) << result.msg;
        EXPECT_EQ(result.msg, "Connected successfully");
        const termios tio = read_termios(probe);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), 0u);
        backend.stop();
    }
}

TEST_F(SerialBackendTest, HandsUnlistedBaudRatesToTheDriver)
{
    struct Case {
        const char* baudrate;
        std::uint32_t expected;
    };
    const Case cases[] = {{"250000", 250000}, {"115200", 115200}, {"12345", 12345}};
    const UniqueFd probe = open_probe(pty.slave_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baudrate);
        const StartResult result = backend.start(pty.slave_path(), c.baudrate, "8", "None");
        ASSERT_TRUE(result.success) << result.msg;
        EXPECT_EQ(line_baud_rate(probe.get()), c.expected);
        backend.stop();
    }
}

TEST_F(SerialBackendTest, DeliversAFloodOnceAndInOrder)
{
    const Bytes flood = counter_pattern(8 * 1024 * 1024);
    ASSERT_TRUE(start_default().success);
    {
        std::jthread device = play_device(pty.master(), flood);
        ASSERT_TRUE(wait_until([&] { return recorder.rx_total() >= flood.size(); }, 30s))
            << recorder.rx_total() << " of " << flood.size() << " bytes arrived";
    }
    const Bytes got = recorder.rx();
    EXPECT_EQ(got.size(), flood.size());
    EXPECT_EQ(first_mismatch(got, flood), std::nullopt);
    EXPECT_TRUE(recorder.only_rx());

    // With nothing arriving, the open port costs no processor time.
    EXPECT_LT(cpu_spent_while_idle(), idle_cpu_limit);
}

TEST_F(SerialBackendTest, ClosedFlowGateHoldsTheDeviceAndLosesNothing)
{
    constexpr std::size_t high_water = 64 * 1024;
    auto gate = std::make_shared<FlowGate>(high_water, high_water / 2);
    ASSERT_TRUE(*gate);
    CallbackRecorder held;
    const DataCallback record = held.callback();
    // Like the window's queue: every event counts until the consumer releases it.
    SerialBackend gated([&](Direction direction, std::span<const std::uint8_t> raw_data) {
        gate->add(raw_data.size());
        record(direction, raw_data);
    });
    gated.set_flow_gate(gate);
    ASSERT_TRUE(gated.start(pty.slave_path(), "115200", "8", "None").success);
    const Bytes sent = counter_pattern(std::size_t{8} << 20);

    // Nobody releases: the worker stops at the high-water mark, the pty fills and the device
    // is held with the rest of its bytes.
    std::size_t accepted = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const ssize_t n = ::write(pty.master(), sent.data() + accepted, sent.size() - accepted);
            if (n > 0)
                accepted += static_cast<std::size_t>(n);
            return n < 0 && errno == EAGAIN && !gate->is_open();
        },
        10s));
    EXPECT_LE(held.rx_total(), high_water + 64 * 1024); // at most one read past the mark
    EXPECT_LT(held.rx_total(), accepted);

    // The consumer catches up: every byte arrives, in order.
    const std::jthread device = play_device(pty.master(), std::span(sent).subspan(accepted));
    std::size_t released = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::size_t got = held.rx_total();
            gate->release(got - released);
            released = got;
            return got == sent.size();
        },
        30s));
    EXPECT_EQ(first_mismatch(held.rx(), sent), std::nullopt);
}

TEST_F(SerialBackendTest, SendWritesToTheDeviceAndRaisesTx)
{
    EXPECT_FALSE(backend.send(as_bytes("idle")));
    EXPECT_FALSE(device_has_input(pty.master(), 100ms));
    EXPECT_TRUE(recorder.events().empty());

    ASSERT_TRUE(start_default().success);
    ASSERT_TRUE(backend.send(as_bytes("hello")));
    EXPECT_EQ(read_from_device(pty.master(), 5), Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(backend.send({}));
    {
        const std::vector<CallbackRecorder::Event> events = recorder.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], (CallbackRecorder::Event{Direction::tx, "hello"}));
        EXPECT_EQ(events[1], (CallbackRecorder::Event{Direction::tx, ""}));
    }

    // Far more than the pty buffers: send() waits for the device to take it all.
    const Bytes big = counter_pattern(1024 * 1024);
    auto device = std::async(
        std::launch::async, [&] { return read_from_device(pty.master(), big.size(), 30s); });
    EXPECT_TRUE(backend.send(big));
    const Bytes got = device.get();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(first_mismatch(got, big), std::nullopt);
    EXPECT_EQ(recorder.events().back().text.size(), big.size());

    backend.stop();
    EXPECT_FALSE(backend.send(as_bytes("late")));
    EXPECT_FALSE(device_has_input(pty.master(), 100ms));
    EXPECT_EQ(recorder.events().size(), 3u);
}

// A device that stops reading must not hold send() for ever; one that reads slowly, however long
// the whole send takes, gets every byte.
TEST_F(SerialBackendTest, SendGivesUpOnlyWhenTheDeviceTakesNothing)
{
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> read_every; // nullopt: the device never reads
        bool sent;
    };
    const Case cases[] = {
        {"device never reads", std::nullopt, false},
        {"device reads 16 KiB every 100 ms", 100ms, true},
    };
    constexpr auto stall_limit = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair device;
        CallbackRecorder events;
        SerialBackend port(events.callback());
        port.set_send_stall_limit(stall_limit);
        ASSERT_TRUE(port.start(device.slave_path(), "115200", "8", "None").success);

        // Several times what the pty holds, and more than the stall limit at the slow pace.
        const Bytes big = counter_pattern(512 * 1024);
        Bytes got;
        std::jthread reader;
        if (c.read_every) {
            reader = std::jthread([&, every = *c.read_every](std::stop_token stop) {
                while (got.size() < big.size() && !stop.stop_requested()) {
                    std::this_thread::sleep_for(every);
                    const Bytes chunk = device.read_master(
                        std::min<std::size_t>(16 * 1024, big.size() - got.size()), 50ms);
                    got.insert(got.end(), chunk.begin(), chunk.end());
                }
            });
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(port.send(big), c.sent);
        const auto took = std::chrono::steady_clock::now() - before;
        std::printf("%s: send returned after %lld ms\n", c.name,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (reader.joinable())
            reader.join();
        if (c.sent) {
            EXPECT_GT(took, stall_limit); // the whole send outlasted the limit
            EXPECT_EQ(got.size(), big.size());
            EXPECT_EQ(first_mismatch(got, big), std::nullopt);
            EXPECT_EQ(events.events().size(), 1u);
        } else {
            EXPECT_TRUE(events.events().empty()); // no tx event for a send that gave up
        }
        // The port is still usable, and stops at once.
        EXPECT_TRUE(port.is_connected());
        port.stop();
        EXPECT_FALSE(port.is_connected());
    }
}

TEST_F(SerialBackendTest, VanishingDeviceEndsTheWorkerQuietly)
{
    const int fds = count_open_fds();
    const int threads = count_threads();
    const Bytes flood = counter_pattern(64 * 1024 * 1024);
    ASSERT_TRUE(start_default().success);
    {
        std::jthread device = play_device(pty.master(), flood);
        ASSERT_TRUE(wait_until([&] { return recorder.rx_total() >= 1024 * 1024; }, 30s));
    }
    // Bytes are still in flight when the device goes.
    const std::size_t before_it_went = recorder.rx_total();
    pty.close_master();
    pty.close_slave_handle();

    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }))
        << "the worker is still running";
    EXPECT_LT(cpu_spent_while_idle(), idle_cpu_limit);
    EXPECT_TRUE(backend.is_connected());
    EXPECT_FALSE(backend.send(as_bytes("gone")));
    EXPECT_TRUE(recorder.only_rx());
    // What came before the device went is the flood, in order. What the system still held for
    // the device may be cut short or lose a stretch as the tty hangs up and drops its buffers, so
    // only the bytes from before are compared.
    const Bytes got = recorder.rx();
    EXPECT_GE(first_mismatch(got, flood).value_or(got.size()), before_it_went);

    backend.stop();
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(count_open_fds(), fds - 2); // the pty's own two are gone as well
    EXPECT_EQ(count_threads(), threads);
}

TEST_F(SerialBackendTest, StopIsPromptAndLeavesNothingBehind)
{
    const int fds = count_open_fds();
    const int threads = count_threads();
    backend.stop();
    backend.stop();
    EXPECT_EQ(count_open_fds(), fds);

    ASSERT_TRUE(start_default().success);
    auto stopped = std::async(std::launch::async, [&] { backend.stop(); });
    EXPECT_TRUE(wait_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 5s));
    stopped.get();

    // Each cycle proves its worker reads before it is stopped.
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(start_default().success) << "cycle " << cycle;
        ASSERT_EQ(::write(pty.master(), "c", 1), 1);
        ASSERT_TRUE(wait_until([&] { return recorder.rx_total() == std::size_t(cycle) + 1; }))
            << "cycle " << cycle;
        backend.stop();
    }
    backend.stop();
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
}

TEST_F(SerialBackendTest, WorkerStuckInTheCallbackOutlivesStopAndThenLetsGo)
{
    // Shared with the callback, which may run after this test's locals are gone if it fails.
    struct Gate {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    const auto gate = std::make_shared<Gate>();
    const int fds = count_open_fds();
    const int threads = count_threads();
    auto stuck = std::make_unique<SerialBackend>([gate](Direction, std::span<const std::uint8_t>) {
        gate->entered.set_value();
        gate->released.wait();
    });
    ASSERT_TRUE(stuck->start(pty.slave_path(), "9600", "8", "None").success);
    ASSERT_EQ(::write(pty.master(), "x", 1), 1);
    ASSERT_EQ(gate->entered.get_future().wait_for(5s), std::future_status::ready);

    // stop() gives up on the worker after its bounded wait; the backend can then go entirely.
    auto stopped = std::async(std::launch::async, [&] { stuck->stop(); });
    EXPECT_TRUE(wait_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 5s));
    stopped.get();
    EXPECT_FALSE(stuck->is_connected());
    stuck.reset();

    // The worker still holds the port, so it is not closed under it.
    EXPECT_EQ(backend.start(pty.slave_path(), "9600", "8", "None").msg, "Device or resource busy");
    gate->release.set_value();
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads && count_open_fds() == fds; }));
    EXPECT_TRUE(start_default().success);
}

TEST_F(SerialBackendTest, ThrowingCallbackEndsTheWorkerWithoutCrashing)
{
    std::atomic<int> calls{0};
    SerialBackend throwing([&](Direction, std::span<const std::uint8_t>) {
        ++calls;
        throw std::runtime_error("the window could not take it");
    });
    const int threads = count_threads();
    ASSERT_TRUE(throwing.start(pty.slave_path(), "9600", "8", "None").success);
    ASSERT_EQ(::write(pty.master(), "x", 1), 1);
    EXPECT_TRUE(wait_until([&] { return calls == 1 && count_threads() == threads; }))
        << "the worker is still running";
    EXPECT_TRUE(throwing.is_connected());

    // The bytes go out, but the step as a whole failed.
    EXPECT_FALSE(throwing.send(as_bytes("abc")));
    EXPECT_EQ(read_from_device(pty.master(), 3), Bytes({'a', 'b', 'c'}));
    EXPECT_EQ(calls, 2);
    throwing.stop();
    EXPECT_FALSE(throwing.is_connected());
}

} // namespace
