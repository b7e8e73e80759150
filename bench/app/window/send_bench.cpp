// The send bar under a long send: the UI thread's longest stall while 10 MB go to a peer that
// reads slowly, against the blocking send the window once made on its own thread; the same
// window in front of a device that reads 1 KB/s, and how soon Disconnect ends that send; the cost
// of a 10 MB paste into the send entry and of each key typed after it, against a stock line edit.
//
// Parts, by name on the command line (all without one): send, device, paste.
// BRELTO_SEND_MB (10) sets the send's and the paste's size, BRELTO_READ_KIB_PER_S (1024) the
// peer's pace, BRELTO_LINE_EDIT_MB (1) the stock line edit's paste.
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "core/transport/tcp_backend.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::minutes wait_limit{3};

std::size_t setting(const char* name, std::size_t fallback)
{
    const char* text = std::getenv(name);
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

std::size_t send_bytes()
{
    return setting("BRELTO_SEND_MB", 10) * 1'000'000;
}

QByteArray printable(std::size_t size)
{
    QByteArray text(static_cast<qsizetype>(size), '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(0x20 + (i * 7 + i / 95) % 95);
    return text;
}

// A peer on 127.0.0.1 that reads at a steady pace, a slice every 10 ms, until it has want bytes
// or the time is up.
class PacedReader {
public:
    PacedReader(int fd, std::size_t want, std::size_t bytes_per_second)
        : _thread([=, this] {
              const std::size_t slice = std::max<std::size_t>(1, bytes_per_second / 100);
              const auto deadline = std::chrono::steady_clock::now() + wait_limit;
              while (_got < want && std::chrono::steady_clock::now() < deadline) {
                  std::this_thread::sleep_for(10ms);
                  _got += loopback::receive(fd, std::min(slice, want - _got), 5ms).size();
              }
          })
    {
    }
    ~PacedReader() { _thread.join(); }
    std::size_t got() const { return _got; }

private:
    std::atomic<std::size_t> _got{0};
    std::thread _thread;
};

void send_to_a_slow_peer()
{
    const std::size_t bytes = send_bytes();
    const std::size_t pace = setting("BRELTO_READ_KIB_PER_S", 1024) * 1024;
    const QByteArray text = printable(bytes);
    std::printf("  %zu bytes to a peer reading %zu KiB/s:\n", bytes, pace / 1024);

    {
        // As the window sent before: the transport's blocking send, on the UI thread.
        const UniqueFd listener = loopback::listen_any();
        TcpBackend backend([](Direction, std::span<const std::uint8_t>) {});
        backend.set_send_stall_limit(5s);
        backend.start("127.0.0.1", std::to_string(loopback::port_of(listener.get())), "Client");
        const UniqueFd peer = loopback::accept_one(listener.get());
        PacedReader reader(peer.get(), bytes, pace);
        QElapsedTimer clock;
        clock.start();
        const bool sent = backend.send(as_bytes(std::string_view(text.constData(), bytes)));
        std::printf("    blocking send on the UI thread (as before): the thread held %.0f ms%s\n",
            static_cast<double>(clock.nsecsElapsed()) / 1e6, sent ? "" : " (it gave up)");
        backend.stop();
    }

    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
    press_connect(app);
    const UniqueFd peer = loopback::accept_one(listener.get());
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    child<QCheckBox>(app, "chk_crlf")->setChecked(false);
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setText(QString::fromLatin1(text));
    run_for(300ms); // the user's hand goes to Return
    PacedReader reader(peer.get(), bytes, pace);
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(entry, Qt::Key_Return);
    const double return_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    StallMeter stalls(5);
    stalls.start();
    run_until([&] { return !app.send_progress().busy(); }, wait_limit, "the send");
    const double seconds = seconds_since(clock);
    stalls.stop();
    run_until([&] { return reader.got() == bytes; }, wait_limit, "the peer");
    std::printf("    queued send (now): Return took %.1f ms; after it, over the %.1f s the send "
                "lasted, the UI thread's longest stall %.1f ms, p99 %.1f ms (%zu ticks of 5 ms), "
                "its most processor time between two ticks %.1f ms; the peer got %zu bytes\n",
        return_ms, seconds, stalls.longest_ms(), stalls.p99_ms(), stalls.ticks(),
        stalls.busiest_ms(), reader.got());
    press_connect(app);
}

void send_to_a_slow_device()
{
    const std::size_t bytes = send_bytes();
    PtyPair device;
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    choose_serial_port(app, device.slave_path());
    press_connect(app);
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    child<QCheckBox>(app, "chk_crlf")->setChecked(false);
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setText(QString::fromLatin1(printable(bytes)));

    // The device reads 1 KB each second, as a 9600-baud line drains.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        for (int second = 0; second < 60 && reading; ++second) {
            device.read_master(1000, 0ms);
            for (int i = 0; i < 100 && reading; ++i)
                std::this_thread::sleep_for(10ms);
        }
    });
    run_for(300ms); // the user's hand goes to Return
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(entry, Qt::Key_Return);
    const double return_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    StallMeter stalls(5);
    run_for(200ms); // the sender's first steps: the text made into bytes
    stalls.start();
    run_for(4s);
    stalls.stop();
    const std::uint64_t sent = app.send_progress().sent;
    clock.restart();
    press_connect(app); // Disconnect, with most of the send still to go
    const double disconnect_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    reading = false;
    drain.join();
    std::printf(
        "  %zu bytes to a device reading 1 KB/s: Return took %.1f ms; over 4 s from 0.2 s after "
        "it, "
        "the UI thread's longest stall %.1f ms, p99 %.1f ms (%zu ticks), its most processor "
        "time between two ticks %.1f ms; %llu bytes out; "
        "Disconnect took %.1f ms, the send still busy after it: %s\n",
        bytes, return_ms, stalls.longest_ms(), stalls.p99_ms(), stalls.ticks(), stalls.busiest_ms(),
        static_cast<unsigned long long>(sent), disconnect_ms,
        app.send_progress().busy() ? "yes" : "no");
}

// A paste of size characters, then keys typed at its end, each with the repaint it causes.
template <typename Entry> void paste_and_type(Entry* entry, const char* what, std::size_t size)
{
    QApplication::clipboard()->setText(QString::fromLatin1(printable(size)));
    entry->setFocus();
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    entry->repaint();
    const double paste_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    run_for(200ms); // the hand goes from Ctrl+V to the next key
    std::vector<double> keys;
    const int key_count = size > 2'000'000 && std::is_same_v<Entry, QLineEdit> ? 3 : 50;
    for (int i = 0; i < key_count; ++i) {
        clock.restart();
        QTest::keyClick(entry, static_cast<char>('a' + i % 26));
        entry->repaint();
        keys.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    const double first_key_ms = keys.front();
    std::sort(keys.begin(), keys.end());
    std::printf("  %s, %zu characters: paste and repaint %.1f ms; a key and its repaint: median "
                "%.2f ms, longest %.2f ms, the first, 200 ms after the paste, %.2f ms (%d keys)\n",
        what, size, paste_ms, keys[keys.size() / 2], keys.back(), first_key_ms, key_count);
}

void paste_into_the_entry()
{
    TempWorkdir workdir;
    {
        BreltoApp app;
        app.show();
        paste_and_type(child<SendEntry>(app, "entry_send"), "the send entry (now)", send_bytes());
    }
    QWidget window;
    auto* line_edit = new QLineEdit(&window);
    line_edit->setMaxLength(std::numeric_limits<int>::max());
    line_edit->resize(600, line_edit->sizeHint().height());
    window.show();
    paste_and_type(
        line_edit, "a stock line edit (as before)", setting("BRELTO_LINE_EDIT_MB", 1) * 1'000'000);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    apply_dark_theme(application);
    const BenchPart parts[] = {
        {"send",
            [] {
                std::printf("A long send from the window (offscreen):\n");
                send_to_a_slow_peer();
            }},
        {"device",
            [] {
                std::printf("A long send to a slow device (a pseudo-terminal):\n");
                send_to_a_slow_device();
            }},
        {"paste",
            [] {
                std::printf("Pasting into the send entry:\n");
                paste_into_the_entry();
            }},
    };
    run_chosen_parts(parts);
    return 0;
}
