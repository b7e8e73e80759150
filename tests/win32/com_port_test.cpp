// SerialBackend on a COM port that Wine maps to a pseudo-terminal (wine_com_device.py runs each
// test with one and names it in BRELTO_TEST_COM_PORT). The device on its far end echoes what it
// gets, reports the line settings it sees, and vanishes on request.
#include "core/base/win32/windows_error.h"
#include "core/transport/serial_backend.h"
#include "support/end_recorder.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The COM port the test's device sits behind; the test fails when there is none.
std::string device_port()
{
    const char* name = std::getenv("BRELTO_TEST_COM_PORT");
    return name ? name : "";
}

// Asks the device for the line settings it sees, and waits for the answer.
std::string settings_the_device_sees(SerialBackend& backend, CallbackRecorder& recorder)
{
    const std::size_t before = received_text(recorder).size();
    if (!backend.send(as_bytes("\x01S")))
        return "(the request could not be sent)";
    wait_until([&] { return received_text(recorder).find('\n', before) != std::string::npos; });
    return received_text(recorder).substr(before);
}

} // namespace

TEST(ComPortTest, MovesBytesBothWays)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    const StartResult started = backend.start(device_port(), "115200", "8", "None");
    ASSERT_TRUE(started.success) << started.msg;
    EXPECT_EQ(started.msg, "Connected successfully");

    const std::string line = "AT+VERSION?\r\n";
    ASSERT_TRUE(backend.send(as_bytes(line)));
    EXPECT_TRUE(wait_until([&] { return received_text(recorder) == line; }))
        << received_text(recorder);
    EXPECT_EQ(recorder.count(Direction::tx, line), 1u);
    backend.stop();
}

TEST(ComPortTest, SetsTheRateTheUserAskedFor)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    // The rate as the pseudo-terminal's termios holds it, from a text with blanks and a leading
    // zero. Under Wine 8 the pseudo-terminal's data bits and parity stay as they were, and rates
    // above 38400 come out mangled, whatever the line control asks; so only the rate is compared.
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    const StartResult started = backend.start(device_port(), " 019200", "8", "None");
    ASSERT_TRUE(started.success) << started.msg;
    EXPECT_EQ(settings_the_device_sees(backend, recorder), "settings 19200 8 None\n");
    backend.stop();
}

TEST(ComPortTest, MissingPortGivesTheSystemsText)
{
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    const StartResult started = backend.start("COM199", "9600", "8", "None");
    EXPECT_FALSE(started.success);
    // Windows says "The system cannot find the file specified."; Wine has words of its own.
    EXPECT_EQ(started.msg, windows_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(started.msg.empty());
    EXPECT_FALSE(started.msg.ends_with("\n"));
    EXPECT_FALSE(backend.is_connected());
}

TEST(ComPortTest, RefusedSettingsFailTheStartWithNothingOpen)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    const StartResult bad_bits = backend.start(device_port(), "9600", "9", "None");
    EXPECT_FALSE(bad_bits.success);
    EXPECT_EQ(bad_bits.msg, "invalid number of data bits: '9' (5 to 8)");
    // Nothing stayed open: the port opens again at once.
    const StartResult started = backend.start(device_port(), "9600", "8", "None");
    EXPECT_TRUE(started.success) << started.msg;
}

TEST(ComPortTest, VanishingDeviceEndsTheWorkerWithoutHangingTheWindow)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    CallbackRecorder recorder;
    EndRecorder ends;
    SerialBackend backend(recorder.callback());
    backend.set_link_end_callback(ends.callback());
    backend.set_send_stall_limit(std::chrono::milliseconds(500));
    ASSERT_TRUE(backend.start(device_port(), "9600", "8", "None").success);
    ASSERT_TRUE(backend.send(as_bytes("\x01V")));
    // The device is gone: a send neither blocks for good nor brings anything back, and stop()
    // still returns.
    (void)backend.send(as_bytes("x"));
    EXPECT_TRUE(backend.is_connected()); // until the user disconnects
    // The worker says the link is lost, with the system's text.
    ASSERT_TRUE(wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.ends()[0].kind, LinkEnd::Kind::link_lost);
    EXPECT_FALSE(ends.ends()[0].reason.empty());
    backend.stop();
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(recorder.count(Direction::rx), 0u);
}

TEST(ComPortTest, StopEndsAWaitingWorkerAndLeavesNoHandle)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    const unsigned long before = count_open_handles();
    {
        CallbackRecorder recorder;
        SerialBackend backend(recorder.callback());
        ASSERT_TRUE(backend.start(device_port(), "9600", "8", "None").success);
        ASSERT_TRUE(backend.send(as_bytes("x")));
        ASSERT_TRUE(wait_until([&] { return received_text(recorder) == "x"; }));
        backend.stop(); // the worker waits for bytes
        EXPECT_FALSE(backend.is_connected());
    }
    // A worker stop() had given up on would still hold the port and its events.
    EXPECT_TRUE(wait_until([&] { return count_open_handles() <= before; }))
        << count_open_handles() << " handles, " << before << " before";
}
