// The log's line state over a run of events cut from the input. Whatever the bytes (invalid or
// split UTF-8, runs of CR and LF), the log shows exactly the text of each event with the CRs
// gone, each chunk decoded by itself, and a time only where a line of traffic starts.
#include "core/log/log_render.h"
#include "core/text/utf8.h"
#include "fuzz_check.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string replacement = "\xEF\xBF\xBD";

// Whether the first `have` bytes of a `length`-byte sequence at bytes[at] can still become a
// well-formed character: the code points the missing continuations could give must meet the
// range of that length (and miss the surrogates).
bool can_complete(std::span<const std::uint8_t> bytes, std::size_t at, int have, int length)
{
    const std::uint32_t lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t low = bytes[at] & lead_bits[length];
    for (int i = 1; i < have; ++i)
        low = low << 6 | (bytes[at + static_cast<std::size_t>(i)] & 0x3Fu);
    std::uint32_t high = low;
    for (int i = have; i < length; ++i) {
        low = low << 6;
        high = high << 6 | 0x3F;
    }
    const auto meets = [&](std::uint32_t from, std::uint32_t to) {
        return low <= to && high >= from;
    };
    switch (length) {
    case 2:
        return meets(0x80, 0x7FF);
    case 3:
        return meets(0x800, 0xD7FF) || meets(0xE000, 0xFFFF);
    default:
        return meets(0x10000, 0x10FFFF);
    }
}

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart, worked out from code point
// ranges rather than from the table of allowed second bytes.
std::string reference_decode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t lead = bytes[at];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++at;
            continue;
        }
        const int length = lead >= 0xF0 ? (lead < 0xF8 ? 4 : 0)
            : lead >= 0xE0              ? 3
            : lead >= 0xC0              ? 2
                                        : 0;
        int good = 0;
        for (int have = 1; length > 0 && have <= length; ++have) {
            const std::size_t last = at + static_cast<std::size_t>(have) - 1;
            if (last >= bytes.size() || (have > 1 && !is_utf8_continuation(bytes[last]))
                || !can_complete(bytes, at, have, length))
                break;
            good = have;
        }
        if (length > 0 && good == length) {
            out.append(
                reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
        } else {
            out += replacement;
            at += static_cast<std::size_t>(good > 0 ? good : 1);
        }
    }
    return out;
}

std::string hex_pairs_line(std::span<const std::uint8_t> bytes)
{
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        line += i > 0 ? " " : "";
        line += pair;
    }
    return line + "\n";
}

// What the log must show for one event, leaving out the times.
std::string expected_text(Direction direction, DisplayFormat format, const std::string& chunk)
{
    const auto bytes = as_bytes(chunk);
    if (direction == Direction::info) {
        std::string line = reference_decode(bytes);
        return line.ends_with('\n') ? line : line + "\n";
    }
    if (format == DisplayFormat::hex)
        return hex_pairs_line(bytes);
    std::string text = reference_decode(bytes);
    std::erase(text, '\r');
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    LogLineState state;
    bool at_line_start = true; // as the log so far shows it
    for (int event = 0; !input.empty(); ++event) {
        // One byte picks the direction and the format (mostly text), one the chunk's length.
        const std::uint8_t choice = input.byte();
        const Direction direction = choice % 8 == 0 ? Direction::info
            : choice % 2 == 0                       ? Direction::tx
                                                    : Direction::rx;
        const DisplayFormat format = choice / 8 % 4 == 0 ? DisplayFormat::hex : DisplayFormat::text;
        const std::string chunk = input.take(input.byte());
        const std::string prefix = std::to_string(event) + ": ";

        require(utf8_with_replacement(as_bytes(chunk)) == reference_decode(as_bytes(chunk)),
            "each ill-formed subpart becomes one replacement character");
        std::vector<LogRun> runs;
        state.render_event(direction, as_bytes(chunk), prefix, format, runs);

        std::string shown;
        for (const LogRun& run : runs) {
            require(!run.text.empty(), "no empty run");
            if (run.tag == LogTag::timestamp) {
                require(at_line_start, "a time only at the start of a line");
                require(direction != Direction::info, "status lines carry no time");
                require(run.text == prefix, "a line's time is its first chunk's");
                at_line_start = false;
                continue;
            }
            require(run.tag == tag_for(direction), "the event's text is in its colour");
            // Within traffic, only an empty line may start without a time.
            for (std::size_t i = 0; i < run.text.size() && direction != Direction::info; ++i) {
                const bool line_start = i == 0 ? at_line_start : run.text[i - 1] == '\n';
                require(
                    !line_start || run.text[i] == '\n', "a line of traffic starts with its time");
            }
            shown += run.text;
            at_line_start = run.text.back() == '\n';
        }
        require(shown == expected_text(direction, format, chunk),
            "the log shows the event's text, CRs removed, and nothing else");
        require(state.is_new_line() == at_line_start, "the line state matches the log");
    }
    return 0;
}
