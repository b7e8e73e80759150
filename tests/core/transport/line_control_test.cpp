#include "core/base/unique_fd.h"
#include "core/transport/posix/serial_port.h"
#include "core/transport/serial_backend.h"
#include "support/callback_recorder.h"
#include "support/process_counts.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// The serial line beyond the window's panel: stop bits and flow control set at the start, DTR, RTS
// and the break on the open port.

namespace {

// The device a descriptor is open on.
dev_t device_of(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_rdev : dev_t{};
}

// Stands in for the system's modem-line calls, which a pseudo-terminal refuses: records each
// request with the device its descriptor is open on, and fails with fail_with when that is set.
class RecordedModemCalls {
public:
    struct Call {
        dev_t device;
        unsigned long request; // TIOCMBIS, TIOCMBIC, TIOCSBRK or TIOCCBRK
        int bits;
        bool operator==(const Call&) const = default;
    };

    std::shared_ptr<const ModemCalls> calls()
    {
        return std::make_shared<const ModemCalls>(
            ModemCalls{[this](int fd, unsigned long request, int bits) {
                return _record(fd, request, bits);
            }});
    }
    std::vector<Call> made() const
    {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    int fail_with = 0;

private:
    int _record(int fd, unsigned long request, int bits)
    {
        std::lock_guard lock(_mutex);
        _calls.push_back({device_of(fd), request, bits});
        if (fail_with == 0)
            return 0;
        errno = fail_with;
        return -1;
    }

    mutable std::mutex _mutex;
    std::vector<Call> _calls;
};

class LineControlTest : public ::testing::Test {
protected:
    StartResult start_default() { return backend.start(pty.slave_path(), "115200", "8", "None"); }

    PtyPair pty;
    CallbackRecorder recorder;
    SerialBackend backend{recorder.callback()};
};

} // namespace

// A pseudo-terminal keeps the stop bits and flow control it is given, so they read back as set.
TEST_F(LineControlTest, StopBitsAndFlowControlReachTheLine)
{
    struct Case {
        const char* stop_bits;
        const char* flow_control;
        tcflag_t cflag; // of CSTOPB | CRTSCTS
        tcflag_t iflag; // of IXON | IXOFF | IXANY
    };
    // Each row starts from what the one before left on the line.
    const Case cases[] = {
        {"2", "None", CSTOPB, 0},
        {"1", "RTS/CTS", CRTSCTS, 0},
        {"2", "XON/XOFF", CSTOPB, IXON | IXOFF},
        {"1", "None", 0, 0},
    };
    const UniqueFd probe = open_probe(pty.slave_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop_bits) + "/" + c.flow_control);
        ASSERT_TRUE(backend.set_line_options(c.stop_bits, c.flow_control));
        const StartResult result = start_default();
        ASSERT_TRUE(result.success) << result.msg;
        const termios tio = read_termios(probe);
        EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), c.cflag);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), c.iflag);
        if (c.iflag != 0) {
            EXPECT_EQ(tio.c_cc[VSTART], 0x11);
            EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
        }
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
        backend.stop();
    }
}

TEST_F(LineControlTest, RefusedOptionsNameTheTextAndKeepTheLastOnes)
{
    struct Case {
        const char* stop_bits;
        const char* flow_control;
        const char* msg;
    };
    const Case cases[] = {
        {"3", "None", "invalid number of stop bits: '3' (1, 1.5 or 2)"},
        {" 2", "None", "invalid number of stop bits: ' 2' (1, 1.5 or 2)"},
        {"1", "rts/cts", "invalid flow control: 'rts/cts' (None, RTS/CTS or XON/XOFF)"},
        {"1", "", "invalid flow control: '' (None, RTS/CTS or XON/XOFF)"},
    };
    ASSERT_TRUE(backend.set_line_options("2", "RTS/CTS"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        const Result<void> set = backend.set_line_options(c.stop_bits, c.flow_control);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), c.msg);
    }
    const UniqueFd probe = open_probe(pty.slave_path());
    ASSERT_TRUE(start_default().success);
    EXPECT_EQ(read_termios(probe).c_cflag & (CSTOPB | CRTSCTS), tcflag_t{CSTOPB | CRTSCTS});
}

// termios has no 1.5 stop bits: the start says so and leaves the device unopened.
TEST_F(LineControlTest, OneAndAHalfStopBitsAreRefusedWithNothingOpened)
{
    ASSERT_TRUE(backend.set_line_options("1.5", "None"));
    const int fds = count_open_fds();
    const int threads = count_threads_at_rest();
    const StartResult refused = start_default();
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.msg, "1.5 stop bits are not supported on this system");
    EXPECT_FALSE(backend.is_connected());
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
    ASSERT_TRUE(backend.set_line_options("1", "None"));
    EXPECT_TRUE(start_default().success);
}

// DTR, RTS and the break reach the port's own descriptor, each as the one request that does it;
// nothing touches the lines until the user asks.
TEST_F(LineControlTest, ModemLinesAndBreakGoToThePortsDescriptor)
{
    using Call = RecordedModemCalls::Call;
    RecordedModemCalls modem;
    backend.set_modem_calls(modem.calls());
    EXPECT_EQ(backend.set_modem_line(ModemLine::dtr, true).error(), "No serial port is open");
    EXPECT_EQ(backend.set_break(true).error(), "No serial port is open");
    ASSERT_TRUE(start_default().success);
    EXPECT_TRUE(modem.made().empty()) << "the lines stay as the open left them";

    struct Case {
        ModemLine line;
        bool raised;
        Call expected;
    };
    const dev_t tty = device_of(pty.slave());
    const Case cases[] = {
        {ModemLine::dtr, false, {tty, TIOCMBIC, TIOCM_DTR}},
        {ModemLine::rts, false, {tty, TIOCMBIC, TIOCM_RTS}},
        {ModemLine::dtr, true, {tty, TIOCMBIS, TIOCM_DTR}},
        {ModemLine::rts, true, {tty, TIOCMBIS, TIOCM_RTS}},
    };
    std::vector<Call> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(backend.set_modem_line(c.line, c.raised));
        expected.push_back(c.expected);
    }
    ASSERT_TRUE(backend.set_break(true));
    ASSERT_TRUE(backend.set_break(false));
    expected.push_back({tty, TIOCSBRK, 0});
    expected.push_back({tty, TIOCCBRK, 0});
    EXPECT_EQ(modem.made(), expected);

    // A break still on when the port closes ends first.
    ASSERT_TRUE(backend.set_break(true));
    backend.stop();
    expected.push_back({tty, TIOCSBRK, 0});
    expected.push_back({tty, TIOCCBRK, 0});
    EXPECT_EQ(modem.made(), expected);

    // A refusal comes back in the system's words.
    ASSERT_TRUE(start_default().success);
    modem.fail_with = EIO;
    EXPECT_EQ(backend.set_modem_line(ModemLine::rts, false).error(), std::strerror(EIO));
    EXPECT_EQ(backend.set_break(true).error(), std::strerror(EIO));
    backend.stop(); // no break was on: nothing to end
    EXPECT_EQ(modem.made().size(), expected.size() + 2);
}

// Without the stand-in, the requests go to the system: a pseudo-terminal has no modem lines and
// says so, and takes a break as done.
TEST_F(LineControlTest, APseudoTerminalRefusesModemLinesInItsOwnWords)
{
    ASSERT_TRUE(start_default().success);
    const Result<void> dtr = backend.set_modem_line(ModemLine::dtr, false);
    ASSERT_FALSE(dtr);
    EXPECT_EQ(dtr.error(), std::strerror(ENOTTY));
    EXPECT_TRUE(backend.set_break(true));
    EXPECT_TRUE(backend.set_break(false));
    EXPECT_TRUE(backend.is_connected());
}
