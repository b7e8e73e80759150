// The view paints whatever a peer sends, in time: rows of random UTF-8 (combining marks, zero-width
// and right-to-left characters, emoji and their joiners, controls, bytes that are no UTF-8 at all),
// some of them repeated into rows of hundreds of thousands of characters, written through the
// log's line state as the feed writes traffic, then painted offscreen at widths, scroll places and
// selections the input picks. In the fuzz build each paint must take less processor time than
// paint_limit; the replay of the corpus in the ordinary build paints the same rows untimed.
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "core/log/log_store.h"
#include "fuzz_check.h"

#include <QApplication>
#include <QByteArray>
#include <QWidget>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// Far above what a screen of rows costs, even under the sanitizers; what it catches is a row
// whose cost follows what it holds rather than what it shows.
constexpr std::chrono::milliseconds paint_limit{250};
constexpr std::size_t most_bytes = std::size_t{2} << 20; // written per input

// What rows are made of: the characters a hostile peer or a confused device sends.
const char* const pieces[] = {
    "a", "W", " ", "\t", "\n", "\r", "\x1B[0m", "\x07", "\x7F", "\x01",
    "\xCC\x81", // a combining acute accent
    "\xE2\x80\x8B", // zero width space
    "\xE2\x80\x8D", // zero width joiner
    "\xE2\x80\x8F", // right-to-left mark
    "\xE2\x80\xAE", // right-to-left override
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", // Hebrew
    "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", // Arabic
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", // an emoji joined to another
    "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", // a flag: two regional indicators
    "\xE4\xB8\xAD", // wide
    "\xEF\xBF\xBD", // the replacement character
    "\xEF\xB8\x8F", // a variation selector
    "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", // Devanagari with a virama
    "\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", // no UTF-8
};

QApplication& application()
{
    static int argc = 1;
    static char name[] = "log_paint_fuzz";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen"); // never a window on the user's screen
        auto* made = new QApplication(argc, argv); // lives as long as the process
        apply_dark_theme(*made);
        return made;
    }();
    return *app;
}

// One chunk of traffic: a few pieces or raw bytes, now and then repeated many thousands of times.
std::string some_chunk(FuzzInput& input)
{
    std::string chunk;
    for (int k = input.byte() % 6; k > 0; --k) {
        const std::uint8_t which = input.byte();
        if (which >= 250)
            chunk += input.take(which - 248); // bytes as the input gives them
        else
            chunk += pieces[which % std::size(pieces)];
    }
    if (input.byte() == 0xFF && !chunk.empty()) {
        const std::string once = chunk;
        const std::size_t times = 1 + std::size_t{input.byte()} * 1000;
        for (std::size_t k = 1; k < times && chunk.size() < most_bytes / 2; ++k)
            chunk += once;
    }
    return chunk;
}

// The processor time this thread has had: a busy machine slows a paint's clock time, not this.
std::chrono::nanoseconds thread_time()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Paints the whole view now and tells the processor time that took.
std::chrono::nanoseconds paint(LogView& view)
{
    const auto start = thread_time();
    view.viewport()->repaint();
    return thread_time() - start;
}

void check_paint(LogView& view)
{
    [[maybe_unused]] const auto took = paint(view);
#ifdef BRELTO_FUZZING
    if (took > paint_limit) {
        std::fprintf(stderr, "a paint took %lld ms\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        require(false, "every paint ends within the limit");
    }
#endif
}

// The view inside a window larger than any size it is given, so a resize takes effect at once and
// every pixel of it is painted. Made once, before the first input.
LogView& the_view()
{
    application();
    static LogView* view = [] {
        auto* window = new QWidget;
        window->resize(1100, 850);
        auto* made = new LogView(std::make_shared<LogStore>(), window);
        made->setGeometry(0, 0, 900, 600);
        window->show();
        return made;
    }();
    return *view;
}

} // namespace

// The font library keeps a few blocks for the life of the process where no pointer the leak
// checker follows reaches them; they are its own, made once, and not what this target looks for.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    the_view();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    LogView* view = &the_view();
    FuzzInput input(data, size);
    view->clear_log();
    LogLineState state;
    std::size_t written = 0;
    for (int event = 0; event < 64 && !input.empty() && written < most_bytes; ++event) {
        const std::uint8_t choice = input.byte();
        const std::string chunk = some_chunk(input);
        written += chunk.size();
        const auto direction = static_cast<Direction>(choice % 3);
        const DisplayFormat format = choice & 0x80 ? DisplayFormat::hex : DisplayFormat::text;
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        state.render_event(direction, bytes, "12:00:00.000 ", format, view->store());
        view->appended();
        if (choice & 0x40) // as traffic comes in: the view follows it and paints
            view->scroll_to_end();
        if (choice & 0x20)
            check_paint(*view);
    }
    // The view at other widths and places, with a selection now and then.
    for (int look = 0; look < 4 && !input.empty(); ++look) {
        const int width = 40 + input.byte() * 4;
        view->resize(width, 40 + input.byte() * 3);
        const std::uint64_t rows = view->total_rows();
        const std::uint64_t row = (std::uint64_t{input.byte()} << 8 | input.byte()) % (rows + 1);
        view->set_top_row(row);
        const auto count = static_cast<qint64>(view->store().char_count());
        const std::uint8_t selection = input.byte();
        if (selection & 1) {
            const qint64 anchor =
                (std::int64_t{input.byte()} << 16 | input.byte() << 8) % (count + 1);
            const qint64 caret =
                (std::int64_t{input.byte()} << 16 | input.byte() << 8) % (count + 1);
            view->set_selection(anchor, caret);
        }
        check_paint(*view);
    }
    return 0;
}
