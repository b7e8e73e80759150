// SerialBackend on a COM port that Wine maps to a pseudo-terminal (wine_com_device.py runs each
// test with one and names it in BRELTO_TEST_COM_PORT). The device on its far end echoes what it
// gets, reports the line settings it sees, and vanishes on request.
#include "core/base/win32/windows_error.h"
#include "core/transport/serial_backend.h"
#include "core/transport/serial_port.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// Asks the device for the stop bits and flow control it sees, and waits for the answer.
std::string line_the_device_sees(SerialBackend& backend, CallbackRecorder& recorder)
{
    const std::size_t before = received_text(recorder).size();
    if (!backend.send(as_bytes("\x01L")))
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

// One start per device: each row runs as a test of its own, with a pseudo-terminal of its own.
// (Under Wine 8 a port closed while XON/XOFF was on can leave the next opener's output held.)
struct LineCase {
    const char* name;
    const char* stop_bits;
    const char* flow_control;
    const char* seen;
};

void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.stop_bits << " stop bits, " << c.flow_control;
}

class ComPortLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ComPortLineTest, StopBitsAndFlowControlReachTheLine)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    const LineCase& c = GetParam();
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    ASSERT_TRUE(backend.set_line_options(c.stop_bits, c.flow_control));
    const StartResult started = backend.start(device_port(), "9600", "8", "None");
    ASSERT_TRUE(started.success) << started.msg;
    EXPECT_EQ(line_the_device_sees(backend, recorder), c.seen);
    backend.stop();
}

INSTANTIATE_TEST_SUITE_P(Lines, ComPortLineTest,
    ::testing::Values(LineCase{"Defaults", "1", "None", "line 1 None\n"},
        LineCase{"TwoStopBitsRtsCts", "2", "RTS/CTS", "line 2 RTS/CTS\n"},
        LineCase{"XonXoff", "1", "XON/XOFF", "line 1 XON/XOFF\n"},
        LineCase{"TwoStopBitsXonXoff", "2", "XON/XOFF", "line 2 XON/XOFF\n"}),
    [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

// The modem lines and the break go through the table tests stand in for; the system's own calls
// on a pseudo-terminal, which has no modem lines, would only show Wine's refusal.
TEST(ComPortTest, ModemLinesAndBreakGoToThePortsHandle)
{
    ASSERT_FALSE(device_port().empty()) << "run under tests/win32/wine_com_device.py";
    struct Call {
        HANDLE port;
        DWORD function;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    BOOL outcome = TRUE;
    CallbackRecorder recorder;
    SerialBackend backend(recorder.callback());
    backend.set_modem_calls(
        std::make_shared<const ModemCalls>(ModemCalls{[&](HANDLE port, DWORD function) {
            calls.push_back({port, function});
            if (!outcome)
                ::SetLastError(ERROR_GEN_FAILURE);
            return outcome;
        }}));
    ASSERT_TRUE(backend.start(device_port(), "9600", "8", "None").success);
    EXPECT_TRUE(calls.empty()) << "the lines stay as the open left them";

    ASSERT_TRUE(backend.set_modem_line(ModemLine::dtr, false));
    ASSERT_TRUE(backend.set_modem_line(ModemLine::rts, false));
    ASSERT_TRUE(backend.set_modem_line(ModemLine::dtr, true));
    ASSERT_TRUE(backend.set_modem_line(ModemLine::rts, true));
    ASSERT_TRUE(backend.set_break(true));
    ASSERT_TRUE(backend.set_break(false));
    ASSERT_EQ(calls.size(), 6u);
    const HANDLE port = calls.front().port;
    EXPECT_NE(port, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    const std::vector<Call> expected = {{port, CLRDTR}, {port, CLRRTS}, {port, SETDTR},
        {port, SETRTS}, {port, SETBREAK}, {port, CLRBREAK}};
    EXPECT_EQ(calls, expected);

    outcome = FALSE;
    const Result<void> refused = backend.set_modem_line(ModemLine::dtr, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), windows_error_text(ERROR_GEN_FAILURE));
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
    SerialBackend backend(recorder.callback());
    backend.set_send_stall_limit(std::chrono::milliseconds(500));
    ASSERT_TRUE(backend.start(device_port(), "9600", "8", "None").success);
    ASSERT_TRUE(backend.send(as_bytes("\x01V")));
    // The device is gone: a send neither blocks for good nor brings anything back, and stop()
    // still returns.
    (void)backend.send(as_bytes("x"));
    EXPECT_TRUE(backend.is_connected()); // until the user disconnects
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
