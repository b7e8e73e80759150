// A local peer floods the running window, over TCP (server role) and through a pseudo-terminal:
// how fast the log takes it in, how late the last byte shows, how long the UI thread stalls, and
// what a plain sink (socat, cat) makes of the same flood. The flood is what a chatty device
// prints, or random bytes, as a binary protocol or a wrong baud rate gives, in either display.
#include "app/window/brelto_app.h"
#include "bench_main.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/resident_memory.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t chunk_bytes = 4096;

std::size_t flood_bytes()
{
    const char* megabytes = std::getenv("BRELTO_FLOOD_MB");
    return static_cast<std::size_t>(megabytes ? std::atoi(megabytes) : 64) << 20;
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// What a flood holds: a counter for hexadecimal display; for text display, lines of 64 letters
// and digits, as a chatty device prints them; or random bytes, the same in either display.
enum class FloodKind { counter, text_lines, random };

std::uint8_t flood_byte(FloodKind kind, std::size_t i)
{
    if (kind == FloodKind::counter)
        return static_cast<std::uint8_t>(i);
    return i % 64 == 63 ? '\n'
                        : static_cast<std::uint8_t>("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
}

// The counter and the lines repeat every 2304 bytes (256 and 64 * 36 divide it), random bytes
// every MiB: each chunk is a slice of one pattern made beforehand, so the sending thread spends
// its time sending, not making bytes.
std::size_t flood_period(FloodKind kind)
{
    return kind == FloodKind::random ? std::size_t{1} << 20 : 2304;
}

// Writes total bytes in 4096-byte chunks; remembers when the first and the last went out.
struct Flooder {
    FloodKind kind = FloodKind::counter;
    Clock::time_point first_sent;
    Clock::time_point last_sent;

    template <typename Write> void run(std::size_t total, Write write)
    {
        const std::size_t period = flood_period(kind);
        Bytes pattern(period + chunk_bytes);
        std::mt19937 random(21); // the same bytes in every flood and either display
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = kind == FloodKind::random ? static_cast<std::uint8_t>(random() >> 24)
                                                   : flood_byte(kind, i);
        Bytes chunk(chunk_bytes);
        first_sent = Clock::now();
        for (std::size_t sent = 0; sent < total; sent += chunk_bytes) {
            const auto from = pattern.begin() + static_cast<std::ptrdiff_t>(sent % period);
            std::copy(from, from + static_cast<std::ptrdiff_t>(chunk_bytes), chunk.begin());
            write(chunk);
        }
        last_sent = Clock::now();
    }
};

// Argument 0: hexadecimal display (0) or text display (1); argument 1: random bytes (1) or not.
bool text_display(const benchmark::State& state)
{
    return state.range(0) != 0;
}

FloodKind flood_kind(const benchmark::State& state)
{
    if (state.range(1) != 0)
        return FloodKind::random;
    return text_display(state) ? FloodKind::text_lines : FloodKind::counter;
}

void show_in_display(BreltoApp& app, bool text)
{
    child<QComboBox>(app, "cb_display_format")
        ->setCurrentText(text ? QStringLiteral("ASCII") : QStringLiteral("HEX"));
}

// Runs the UI thread until the log holds `target` traffic bytes (two minutes at most); gives the
// moment it did.
Clock::time_point run_until_shown(const BreltoApp& app, std::uint64_t target)
{
    run_until([&] { return app.rendered_traffic_bytes() >= target; }, std::chrono::minutes(2),
        "the flood to be shown");
    return Clock::now();
}

// `ui_seconds` is the processor time the UI thread ran while the flood came in: what the log
// costs per byte, apart from how the two cores were shared.
void report(benchmark::State& state, std::size_t total, const Flooder& flooder,
    Clock::time_point shown, const StallMeter& probe, std::uint64_t memory_before,
    double sink_seconds, double ui_seconds)
{
    const double window_seconds = seconds_between(flooder.first_sent, shown);
    const double megabytes = static_cast<double>(total) / 1e6;
    state.SetIterationTime(window_seconds);
    state.counters["ingest_MB_per_s"] = megabytes / window_seconds;
    state.counters["last_byte_shown_after_ms"] = seconds_between(flooder.last_sent, shown) * 1e3;
    state.counters["ui_stall_p99_ms"] = probe.p99_ms();
    state.counters["ui_stall_max_ms"] = probe.longest_ms();
    state.counters["ui_ns_per_byte"] = ui_seconds * 1e9 / static_cast<double>(total);
    state.counters["resident_MB"] = static_cast<double>(resident_bytes()) / 1e6;
    state.counters["resident_growth_per_MB"] =
        static_cast<double>(resident_bytes() - memory_before) / static_cast<double>(total);
    state.counters["sink_MB_per_s"] = megabytes / sink_seconds;
    state.counters["ratio_to_sink"] = (megabytes / window_seconds) / (megabytes / sink_seconds);
}

// The same flood into `socat`, which throws it away.
double socat_sink_seconds(std::size_t total)
{
    const std::uint16_t port = loopback::free_port();
    QProcess socat;
    socat.setStandardOutputFile(QProcess::nullDevice());
    socat.start(QStringLiteral("socat"),
        {QStringLiteral("-u"), QStringLiteral("TCP4-LISTEN:%1,bind=127.0.0.1").arg(port),
            QStringLiteral("-")});
    if (!socat.waitForStarted())
        throw std::runtime_error("socat is missing");
    UniqueFd peer = loopback::connect_when_listening(port, std::chrono::seconds(2));
    Flooder flooder;
    flooder.run(total, [&](const Bytes& chunk) { loopback::send_all(peer.get(), chunk); });
    peer.reset();
    socat.waitForFinished(60000);
    return seconds_between(flooder.first_sent, Clock::now());
}

// The same flood through a pseudo-terminal into `cat`, which throws it away.
double cat_sink_seconds(std::size_t total)
{
    PtyPair device;
    QProcess cat;
    cat.setStandardOutputFile(QProcess::nullDevice());
    cat.start(QStringLiteral("cat"), {QString::fromStdString(device.slave_path())});
    if (!cat.waitForStarted())
        throw std::runtime_error("cat is missing");
    device.close_slave_handle();
    Flooder flooder;
    flooder.run(total, [&](const Bytes& chunk) { device.write_all(chunk); });
    // The pty holds what cat has not read yet: wait until it is empty, then let cat go.
    int queued = 1;
    while (queued > 0 && ::ioctl(device.master(), TIOCOUTQ, &queued) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = seconds_between(flooder.first_sent, Clock::now());
    cat.kill();
    cat.waitForFinished();
    return seconds;
}

// Floods the connected window once per iteration: send(flooder) runs on a thread of its own.
template <typename Send>
void flood_window(
    benchmark::State& state, BreltoApp& app, std::size_t total, double sink_seconds, Send send)
{
    QCoreApplication::processEvents();
    const std::uint64_t memory_before = resident_bytes();
    for (auto _ : state) {
        StallMeter probe;
        probe.start();
        Flooder flooder;
        flooder.kind = flood_kind(state);
        const double ui_before = thread_cpu_seconds();
        std::thread sender([&] { send(flooder); });
        const Clock::time_point shown = run_until_shown(app, total);
        const double ui_seconds = thread_cpu_seconds() - ui_before;
        sender.join();
        report(state, total, flooder, shown, probe, memory_before, sink_seconds, ui_seconds);
    }
    app.toggle_connection();
}

void BM_TcpFloodIntoWindow(benchmark::State& state)
{
    const std::size_t total = flood_bytes();
    const double sink = socat_sink_seconds(total);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    show_in_display(app, text_display(state));
    const std::uint16_t port = serve_tcp_on_free_port(app);
    flood_window(state, app, total, sink, [&](Flooder& flooder) {
        UniqueFd client = loopback::connect_to(port);
        flooder.run(total, [&](const Bytes& chunk) { loopback::send_all(client.get(), chunk); });
    });
}

void BM_PtyFloodIntoWindow(benchmark::State& state)
{
    const std::size_t total = flood_bytes();
    const double sink = cat_sink_seconds(total);
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    show_in_display(app, text_display(state));
    choose_serial_port(app, device.slave_path());
    app.toggle_connection();
    flood_window(state, app, total, sink, [&](Flooder& flooder) {
        flooder.run(total, [&](const Bytes& chunk) { device.write_all(chunk); });
    });
}

} // namespace

// Each flood five times, in hexadecimal display (text:0) and in text display (text:1), of what
// each display is for (random:0) and of random bytes (random:1), each time in a fresh window; the
// median and the spread are shown. One flood alone says little on a machine of two cores, where
// the flood's sender, the worker and the window share them.
void in_both_displays(benchmark::internal::Benchmark* flood)
{
    flood->ArgNames({"text", "random"})
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({0, 1})
        ->Args({1, 1})
        ->Iterations(1)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TcpFloodIntoWindow)->Apply(in_both_displays);
BENCHMARK(BM_PtyFloodIntoWindow)->Apply(in_both_displays);

BRELTO_BENCHMARK_MAIN()
