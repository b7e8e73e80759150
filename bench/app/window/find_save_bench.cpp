// Find and Save Log As over big logs: the search's throughput over the store for a rare and a
// frequent term; the UI thread's longest stall while the real window searches a 1 GiB log; a
// 256 MiB log saved through the real window, against a plain write of as many bytes.
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "app/window/find_bar.h"
#include "app/window/log_saver.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "core/base/unique_fd.h"
#include "core/log/log_search.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs three measurements in turn and prints their figures with printf; no result is compared with
// a limit. fill() makes the log for each: the first works on a bare LogStore, the other two on the
// store inside a BreltoApp of their own, which must be told through appended() before it is shown.
// The window parts then drive the real controls with key presses and wait on the window's state,
// while a StallMeter and a QElapsedTimer run side by side.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// Every wait ends: a step not done by then is reported and the benchmark goes on.
constexpr std::chrono::minutes wait_limit{2};
// The search runs over the shown text, so a term is spelled as the hexadecimal display spells it,
// digit pairs with spaces between them: five bytes make 14 characters.
const char* const rare_term = "41 4C 41 52 4D"; // "ALARM", once in the log
const char* const frequent_term = "0D 0A"; // every device line ends with it

// A device's text lines, received in 4096-byte chunks and shown in hexadecimal with their time:
// about 3 shown characters per byte. "ALARM" arrives once, nine tenths of the way in.
void fill(LogStore& store, std::uint64_t shown_chars)
{
    std::vector<std::uint8_t> chunk;
    const std::string line = "TEMP=23.5;HUM=41;FAN=ON\r\n";
    while (chunk.size() < 4096)
        chunk.insert(chunk.end(), line.begin(), line.end());
    // The text line is 25 bytes, so the loop stops at 164 lines, 4100 bytes. The cut drops
    // "ON\r\n" from the last one, which leaves 163 line ends in each chunk.
    chunk.resize(4096);
    const std::string alarm = "ALARM\r\n";
    bool alarmed = false;
    // The length is tested only before a round, so the log ends at or a little past shown_chars,
    // never short of it.
    while (store.char_count() < shown_chars) {
        store.write_text("12:00:00.000 ", LogTag::timestamp);
        // The alarm takes the place of one chunk, in a row with its own timestamp. For 268435456
        // characters the mark is 26843545 * 9 = 241591905.
        if (!alarmed && store.char_count() > shown_chars / 10 * 9) {
            store.write_hex(as_bytes(alarm), LogTag::rx);
            alarmed = true;
        } else {
            store.write_hex(chunk, LogTag::rx);
        }
        store.write_text("\n", LogTag::rx);
    }
}

void search_throughput()
{
    LogStore store;
    fill(store, 256 * mib);
    const double megabytes = static_cast<double>(store.char_count()) / 1e6;
    for (const char* term : {rare_term, frequent_term}) {
        for (bool match_case : {true, false}) {
            // A new LogSearch for each term and case setting, so no count or position carries
            // over; only the store is shared.
            LogSearch search(store);
            search.set_term(term, match_case);
            QElapsedTimer clock;
            clock.start();
            // The work is in the condition: each call does one step of the count, and false ends
            // it.
            while (search.count_step()) {}
            const double seconds = seconds_since(clock);
            std::printf("  count \"%s\"%s in 256 MiB: %9llu matches, %6.0f MB/s (%.2f s)\n", term,
                match_case ? ", match case" : ",    any case",
                static_cast<unsigned long long>(search.count()), megabytes / seconds, seconds);
        }
    }
    // The text alone, as the search reads it: what the store can give.
    QElapsedTimer clock;
    clock.start();
    std::size_t bytes = 0;
    // The last slice may ask for more than the log holds, so the rate is taken from the sizes
    // returned, not from the ranges asked for.
    for (std::uint64_t at = 0; at < store.char_count(); at += LogSearch::slice_chars)
        bytes += store.text(at, at + LogSearch::slice_chars).size();
    std::printf("  reading the text alone, LogStore::text:          %6.0f MB/s\n",
        static_cast<double>(bytes) / 1e6 / seconds_since(clock));
}

void window_search_stalls()
{
    // Declared before the window, so it is destroyed after it.
    TempWorkdir workdir;
    BreltoApp app;
    fill(app.log_view()->store(), 1024 * mib);
    app.log_view()->appended();
    app.show();
    if (!QTest::qWaitForWindowActive(&app))
        qFatal("the window did not become active");
    settle();
    std::printf("  1 GiB log (%.0f MB of shown text) in the window:\n",
        static_cast<double>(app.log_view()->store().char_count()) / 1e6);

    FindBar* bar = app.find_bar();
    auto* entry = child<QLineEdit>(app, "entry_find");
    for (const char* term : {rare_term, frequent_term}) {
        // An empty selection cannot equal the term, so the wait below ends only on a match that
        // this search selected.
        app.log_view()->set_selection(0, 0);
        QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier);
        StallMeter stalls; // each search's own
        stalls.start();
        QElapsedTimer clock;
        clock.start();
        entry->setText(QString::fromLatin1(term)); // pasted: one search
        // Time spent inside setText() itself, including whatever its signal runs directly; the
        // later figures count from the same start, so they include it.
        const double typed = seconds_since(clock);
        run_until([&] { return app.log_view()->selected_text() == QLatin1String(term); },
            wait_limit, "the first match");
        const double first = seconds_since(clock);
        run_until([&] { return !bar->busy(); }, wait_limit, "every match counted");
        const double counted = seconds_since(clock);
        stalls.stop();
        std::printf("    \"%s\": first match after %.3f s, all %llu counted after %.2f s; the "
                    "paste returned in %.1f ms\n",
            term, first, static_cast<unsigned long long>(bar->search().count()), counted,
            typed * 1000);
        std::printf("      UI stall p99 %.1f ms, longest %.1f ms (%zu ticks); most UI-thread "
                    "processor time between two ticks %.1f ms\n",
            stalls.p99_ms(), stalls.longest_ms(), stalls.ticks(), stalls.busiest_ms());
        QTest::keyClick(entry, Qt::Key_Escape);
    }
}

// Gives the rate in units of 1e6 bytes. The loop steps by whole 4 MiB blocks, so a size of 10 MiB
// takes three.
double plain_write_mb_per_s(const std::string& path, std::size_t bytes)
{
    const std::string block(4 * mib, 'x');
    QElapsedTimer clock;
    clock.start();
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        if (::write(fd.get(), block.data(), block.size()) < 0)
            qFatal("write failed");
    }
    ::fsync(fd.get());
    // Closed before the clock is read: opening, syncing and closing all count, while making the
    // block and removing the file do not.
    fd.reset();
    const double seconds = seconds_since(clock);
    ::unlink(path.c_str());
    return static_cast<double>(bytes) / 1e6 / seconds;
}

void window_save()
{
    TempWorkdir workdir;
    BreltoApp app;
    fill(app.log_view()->store(), 256 * mib);
    app.log_view()->appended();
    app.show();
    if (!QTest::qWaitForWindowActive(&app))
        qFatal("the window did not become active");
    settle();
    const std::string path = workdir.path() / "saved.txt";
    // Answers the save's question for a path, so the key press below needs no one to choose a
    // file.
    app.set_save_path_asker([&] { return QString::fromStdString(path); });
    StallMeter stalls;
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(&app, Qt::Key_S, Qt::ControlModifier);
    // Ends as soon as saving() is false, so it relies on the key press having started the save
    // before it returned.
    run_until([&] { return !app.log_saver().saving(); }, wait_limit, "the save");
    const double seconds = seconds_since(clock);
    stalls.stop();
    // Zeroed first: if stat() fails, the size stays 0 and the rates print as 0.
    struct stat saved {};
    ::stat(path.c_str(), &saved);
    const auto bytes = static_cast<std::size_t>(saved.st_size);
    std::printf("  Save Log As, 256 MiB log: %.0f MB in %.2f s, %.0f MB/s to the synced file; "
                "UI stall p99 %.1f ms, longest %.1f ms; most UI-thread processor time between "
                "two ticks %.1f ms\n",
        static_cast<double>(bytes) / 1e6, seconds, static_cast<double>(bytes) / 1e6 / seconds,
        stalls.p99_ms(), stalls.longest_ms(), stalls.busiest_ms());
    ::unlink(path.c_str());
    // Runs after the saved file is gone and reuses its path, so both writes create a new file in
    // the same directory.
    std::printf("  plain write() + fsync of as many bytes on that disk: %.0f MB/s\n",
        plain_write_mb_per_s(path, bytes));
}

} // namespace

// The QApplication must exist before any widget does. Each part frees its log and window on
// return, so the big logs are never held together.
int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    apply_dark_theme(application);
    std::printf("Search over the log store (device lines in hexadecimal):\n");
    search_throughput();
    std::printf("Find in the window (BreltoApp), offscreen:\n");
    window_search_stalls();
    std::printf("Save Log As in the window:\n");
    window_save();
    return 0;
}
