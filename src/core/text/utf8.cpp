#include "core/text/utf8.h"

#include "core/text/cell_width.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What a lead byte opens: the length of its sequence, and the values its second byte may take, as
// a bit for each of its high nibbles (all four ranges a second byte may be limited to are whole
// nibbles: 0x80 to 0xBF, 0xA0 to 0xBF, 0x80 to 0x9F, 0x90 to 0xBF, 0x80 to 0x8F). A byte that opens
// none (ASCII, a continuation, 0xC0, 0xC1, 0xF5 and above) has length 0 and allows no second byte.
struct Lead {
    std::uint8_t length;
    std::uint16_t second_nibbles;
};

constexpr std::uint16_t nibbles(unsigned first, unsigned last)
{
    std::uint16_t bits = 0;
    for (unsigned n = first; n <= last; ++n)
        bits = static_cast<std::uint16_t>(bits | (1u << n));
    return bits;
}

constexpr std::array<Lead, 256> leads = [] {
    std::array<Lead, 256> table{};
    for (Lead& lead : table)
        lead = {0, 0};
    for (std::size_t b = 0xC2; b <= 0xDF; ++b)
        table[b] = {2, nibbles(0x8, 0xB)};
    for (std::size_t b = 0xE0; b <= 0xEF; ++b)
        table[b] = {3, nibbles(0x8, 0xB)};
    for (std::size_t b = 0xF0; b <= 0xF4; ++b)
        table[b] = {4, nibbles(0x8, 0xB)};
    table[0xE0].second_nibbles = nibbles(0xA, 0xB); // no overlong forms
    table[0xF0].second_nibbles = nibbles(0x9, 0xB);
    table[0xED].second_nibbles = nibbles(0x8, 0x9); // no surrogates
    table[0xF4].second_nibbles = nibbles(0x8, 0x8); // nothing beyond U+10FFFF
    return table;
}();

bool allows_second(const Lead& lead, std::uint8_t second)
{
    return ((lead.second_nibbles >> (second >> 4)) & 1) != 0;
}

// Length of the well-formed sequence that starts at bytes[at], or of the maximal subpart to replace
// (as a negative number) when it is ill-formed.
long sequence_length(std::span<const std::uint8_t> bytes, std::size_t at)
{
    const std::uint8_t first = bytes[at];
    if (first < 0x80)
        return 1;
    const Lead lead = leads[first];
    if (lead.length == 0)
        return -1;
    for (long i = 1; i < lead.length; ++i) {
        const std::size_t pos = at + static_cast<std::size_t>(i);
        if (pos >= bytes.size())
            return -i;
        if (i == 1 ? !allows_second(lead, bytes[pos]) : !is_utf8_continuation(bytes[pos]))
            return -i;
    }
    return lead.length;
}

// Decodes byte by byte, with any replacement.
char* decode_carefully(std::span<const std::uint8_t> bytes, char* to, std::string_view replacement)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const long length = sequence_length(bytes, at);
        if (length > 0) {
            std::memcpy(to, bytes.data() + at, static_cast<std::size_t>(length));
            to += length;
            at += static_cast<std::size_t>(length);
        } else {
            std::memcpy(to, replacement.data(), replacement.size());
            to += replacement.size();
            at += static_cast<std::size_t>(-length);
        }
    }
    return to;
}

// The byte of a word, in memory order, where the first of the bits set in `bits` is.
int first_byte_of(std::uint64_t bits)
{
    if constexpr (std::endian::native == std::endian::little)
        return std::countr_zero(bits) / 8;
    else
        return std::countl_zero(bits) / 8;
}

// What step_character took: the first four bytes from where it stood, the length of the sequence
// their lead opens, and all ones when that whole sequence was a character (else zero).
struct Step {
    std::uint32_t character;
    std::size_t length;
    std::size_t whole;
};

// One character, or the replacement for its maximal subpart, from `from`, which is not ASCII,
// with at least four bytes to read there; moves both on. It judges the character from its first
// four bytes without a branch on their values, which random bytes would make a guess: it writes
// four bytes and then keeps only what they mean. Inlined into each loop that takes the step.
template <std::size_t N>
[[gnu::always_inline]] inline Step step_character(
    const std::uint8_t*& from, char*& to, std::uint32_t replacement_word)
{
    const Lead lead = leads[from[0]];
    // How many bytes from the lead on could begin a character: the maximal subpart when the
    // sequence is cut short, the whole sequence when it is not.
    const unsigned second = allows_second(lead, from[1]) ? 1 : 0;
    const unsigned third = second & (is_utf8_continuation(from[2]) ? 1 : 0);
    const unsigned fourth = third & (is_utf8_continuation(from[3]) ? 1 : 0);
    const std::size_t prefix = 1 + second + third + fourth;
    const std::size_t length = lead.length;
    // All ones for a whole character, else zero: the choices below are masks, not branches.
    const std::size_t whole = std::size_t{0} - static_cast<std::size_t>(length - 1 < prefix);
    std::uint32_t character;
    std::memcpy(&character, from, 4);
    const auto word_mask = static_cast<std::uint32_t>(whole);
    const std::uint32_t written = (character & word_mask) | (replacement_word & ~word_mask);
    std::memcpy(to, &written, 4);
    to += N + ((length - N) & whole);
    from += prefix + ((length - prefix) & whole);
    return {character, length, whole};
}

// How far a decoding loop got in both, and whether a line feed stopped it (`from` is at it); for
// decode_all, also the zeros after the last few bytes that came out and were dropped.
struct Decoded {
    const std::uint8_t* from;
    char* to;
    bool fed = false;
    std::size_t zeros = 0;
};

// Decodes all but the last few bytes, with a replacement of `N` bytes (2 to 4); gives how far it
// got in both. A step takes a word: the ASCII at its start goes through as it is, and the
// character after it takes the step. Whole words are written and then only what they mean is
// kept; with room for N bytes per input byte, as the caller makes, they stay within the output,
// since no step writes past that ratio.
template <std::size_t N>
Decoded decode_quickly(
    const std::uint8_t* from, const std::uint8_t* end, char* to, std::uint32_t replacement_word)
{
    constexpr std::uint64_t highs = 0x8080808080808080;
    // A word, and after at most seven more bytes the four of a character.
    while (end - from >= 11) {
        std::uint64_t word;
        std::memcpy(&word, from, 8);
        std::memcpy(to, &word, 8);
        const std::uint64_t high = word & highs;
        if (high == 0) {
            from += 8;
            to += 8;
            continue;
        }
        const int ascii = first_byte_of(high);
        from += ascii;
        to += ascii;
        step_character<N>(from, to, replacement_word);
    }
    return {from, to};
}

// Runs `quickly`, a loop that decodes all but the last few bytes it is given (as decode_quickly
// does, writing at most `N` bytes per byte), over all of them, or up to the line feed it stops
// at. The last few are copied with zeros after them: a zero is ASCII, which no sequence takes in,
// so a sequence cut short by the end is replaced there as it is at the end, and the zeros come out
// as themselves after all the rest, to be dropped. A short chunk, as a slow device or a small
// write gives, so never goes byte by byte.
template <std::size_t N, typename Quickly>
Decoded decode_all(const std::uint8_t* from, const std::uint8_t* end, char* to, Quickly quickly)
{
    const Decoded done = quickly(from, end, to);
    const auto left = static_cast<std::size_t>(end - done.from);
    if (done.fed || left == 0)
        return {done.from, done.to, done.fed}; // not `done` whole: its copy costs each line more
    constexpr std::size_t zeros = 19; // as many as a loop reads past a step
    std::array<std::uint8_t, 2 * zeros> padded{};
    std::memcpy(padded.data(), done.from, left);
    std::array<char, 2 * zeros * N> decoded{};
    const std::uint8_t* const padded_end = padded.data() + left;
    const Decoded tail = quickly(padded.data(), padded_end + zeros, decoded.data());
    const auto past = tail.fed ? 0 : static_cast<std::size_t>(tail.from - padded_end);
    const auto length = static_cast<std::size_t>(tail.to - decoded.data()) - past;
    std::memcpy(done.to, decoded.data(), length);
    const std::uint8_t* const stop = tail.fed ? done.from + (tail.from - padded.data()) : end;
    return {stop, done.to + length, tail.fed, past};
}

// What write_line_text has counted so far.
struct LineCount {
    std::uint64_t units;
    std::uint64_t cells;
    std::uint64_t tab_cells;
    bool tabs;
};

// The cell a tab at `cells` reaches: the next multiple of `tab_cells`, found without a division
// where it is a power of two, as the log's is.
[[gnu::always_inline]] inline std::uint64_t next_tab_stop(
    std::uint64_t cells, std::uint64_t tab_cells)
{
    const std::uint64_t into =
        std::has_single_bit(tab_cells) ? cells & (tab_cells - 1) : cells % tab_cells;
    return cells + tab_cells - into;
}

// The cells of the character whose bytes `character` holds, of `length` (2 to 4) bytes, judged
// without a branch on its length.
[[gnu::always_inline]] inline std::uint64_t sequence_cells(
    std::uint32_t character, std::size_t length)
{
    std::uint8_t b[4];
    std::memcpy(b, &character, 4);
    const std::uint32_t b1 = b[1] & 0x3Fu;
    const std::uint32_t b2 = b[2] & 0x3Fu;
    const std::uint32_t two = ((b[0] & 0x1Fu) << 6) | b1;
    const std::uint32_t three = ((b[0] & 0x0Fu) << 12) | (b1 << 6) | b2;
    const std::uint32_t four = ((b[0] & 0x07u) << 18) | (b1 << 12) | (b2 << 6) | (b[3] & 0x3Fu);
    const char32_t code = length == 2 ? two : length == 3 ? three : four;
    return static_cast<std::uint64_t>(
        code < 0x10000 ? basic_plane_cell_width(code) : cell_width(code));
}

// step_character with replacement_mark, counting what it wrote: a whole character its units and
// cells, a replacement one of each.
[[gnu::always_inline]] inline void step_counted(
    const std::uint8_t*& from, char*& to, LineCount& count)
{
    const Step step = step_character<1>(from, to, static_cast<std::uint8_t>(replacement_mark));
    count.units += 1 + ((step.length == 4 ? 1u : 0u) & step.whole);
    count.cells += step.whole != 0 ? sequence_cells(step.character, step.length) : 1;
}

// The bits set in each byte's value, to count those of a mask without the library call
// std::popcount makes on a processor not known to count them itself.
constexpr std::array<std::uint8_t, 256> bits_in_byte = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t b = 0; b < 256; ++b)
        table[b] = static_cast<std::uint8_t>(std::popcount(b));
    return table;
}();

[[gnu::always_inline]] inline unsigned bits_set(unsigned mask)
{
    return bits_in_byte[mask & 0xFFu] + bits_in_byte[(mask >> 8) & 0xFFu];
}

// write_line_text's loop over all but the last few bytes, sixteen at a time where the processor
// has the registers for it: a block, the byte after it, and after at most fifteen more bytes the
// four of a character. Every byte from 0x80 on that opens no longer sequence, neither a character
// nor a maximal subpart of more than one byte, is one replacement_mark in its own place, and a
// two-byte character (a lead from 0xC2 to 0xDF and a continuation byte: any such pair is one)
// stays as it is in its own two places. A block of those and of ASCII, as random bytes (a binary
// protocol, a wrong baud rate) and Latin, Greek or Cyrillic text mostly are, is decoded with a
// few operations on the whole block. Only a longer lead followed by a continuation byte, a
// carriage return, a tab, or a two-byte lead in the block's last byte takes a step of its own. It
// stops at a line feed, which ends the line; gives how far it got in both, and whether it was so.
Decoded decode_line_quickly(
    const std::uint8_t* from, const std::uint8_t* end, char* to, LineCount& counted)
{
    bool fed = false;
    LineCount count = counted; // in registers while the loop runs
#if defined(__SSE2__)
    // All ones in each byte of `block` from `first` to `last` (both from 0x80 on).
    const auto within = [](__m128i block, unsigned first, unsigned last) {
        return _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8(static_cast<char>(first - 1))),
            _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(last + 1))));
    };
    const __m128i replacement_bytes = _mm_set1_epi8(replacement_mark);
    while (end - from >= 19) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 1));
        const __m128i high = _mm_cmplt_epi8(block, _mm_setzero_si128());
        const __m128i after_c1 = _mm_cmpgt_epi8(block, _mm_set1_epi8(-63)); // 0xC2 on
        const __m128i opening = _mm_and_si128(after_c1, _mm_cmplt_epi8(block, _mm_set1_epi8(-11)));
        const __m128i two_byte_leads =
            _mm_and_si128(after_c1, _mm_cmplt_epi8(block, _mm_set1_epi8(-32))); // to 0xDF
        const __m128i continued = _mm_cmplt_epi8(next, _mm_set1_epi8(-64));
        const __m128i pairs = _mm_and_si128(two_byte_leads, continued);
        const __m128i line_controls =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')),
                             _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))),
                _mm_cmpeq_epi8(block, _mm_set1_epi8('\n')));
        const auto steps = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_andnot_si128(two_byte_leads, _mm_and_si128(opening, continued)), line_controls)));
        const auto pair_leads = static_cast<unsigned>(_mm_movemask_epi8(pairs));
        // The pairs that may be marks of no width (from U+0300 on; the rest take a cell each):
        // those led by 0xCC, 0xCD, 0xD2, 0xD6 to 0xD9 or 0xDB to 0xDF.
        const __m128i other_leads =
            _mm_or_si128(_mm_or_si128(within(block, 0xCE, 0xD1), within(block, 0xD3, 0xD5)),
                _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(0xDA))));
        const auto mark_leads = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(
            other_leads,
            _mm_and_si128(pairs, _mm_cmpgt_epi8(block, _mm_set1_epi8(static_cast<char>(0xCB)))))));
        const __m128i marked =
            _mm_andnot_si128(_mm_or_si128(pairs, _mm_slli_si128(pairs, 1)), high);
        const __m128i decoded =
            _mm_or_si128(_mm_andnot_si128(marked, block), _mm_and_si128(marked, replacement_bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), decoded);
        // Up to the first step; a pair whose lead is the last byte reaches past the block.
        const unsigned stops = steps | (pair_leads & 0x8000u);
        // Counts the first `lanes` bytes of the block, which take no step.
        const auto count_lanes = [&](unsigned lanes, unsigned mask) {
            const unsigned pair_count = bits_set(pair_leads & mask);
            count.units += lanes - pair_count;
            count.cells += lanes - pair_count;
            for (unsigned marks = mark_leads & mask; marks != 0; marks &= marks - 1) {
                const auto at = static_cast<unsigned>(std::countr_zero(marks));
                count.cells -= static_cast<std::uint64_t>(
                    1 - basic_plane_cell_width(utf8_code_point(std::span(from + at, 2))));
            }
        };
        // A block without a step moves on by its whole length, which the next block's load does
        // not wait for.
        if (stops == 0) {
            count_lanes(16, 0xFFFFu);
            from += 16;
            to += 16;
            continue;
        }
        const auto before = static_cast<unsigned>(std::countr_zero(stops));
        count_lanes(before, (1u << before) - 1);
        from += before;
        to += before;
        if (*from == '\n') {
            fed = true;
            break;
        }
        if (*from == '\r') {
            ++from;
        } else if (*from == '\t') {
            ++from;
            ++to;
            count.units += 1;
            count.cells = next_tab_stop(count.cells, count.tab_cells);
            count.tabs = true;
        } else {
            step_counted(from, to, count);
        }
    }
#else
    // Byte by byte where the processor has no sixteen-byte registers.
    while (end - from >= 19) {
        const std::uint8_t byte = *from;
        if (byte == '\n') {
            fed = true;
            break;
        }
        if (byte == '\r') {
            ++from;
        } else if (byte == '\t') {
            *to++ = static_cast<char>(*from++);
            count.units += 1;
            count.cells = next_tab_stop(count.cells, count.tab_cells);
            count.tabs = true;
        } else if (byte < 0x80) {
            *to++ = static_cast<char>(*from++);
            count.units += 1;
            count.cells += 1;
        } else {
            step_counted(from, to, count);
        }
    }
#endif
    counted = count;
    return {from, to, fed};
}

} // namespace

std::size_t write_utf8_with_replacement(
    std::span<const std::uint8_t> bytes, char* const to, std::string_view replacement)
{
    const std::uint8_t* const from = bytes.data();
    const std::uint8_t* const end = from + bytes.size();
    // U+FFFD's three bytes, as every caller but the tests asks, a word at a time.
    if (replacement.size() != 3)
        return static_cast<std::size_t>(decode_carefully(bytes, to, replacement) - to);
    std::uint32_t replacement_word = 0;
    std::memcpy(&replacement_word, replacement.data(), 3);
    const char* const at =
        decode_all<3>(from, end, to, [&](const std::uint8_t* f, const std::uint8_t* e, char* t) {
            return decode_quickly<3>(f, e, t, replacement_word);
        }).to;
    return static_cast<std::size_t>(at - to);
}

void append_utf8_with_replacement(
    std::span<const std::uint8_t> bytes, std::string& out, std::string_view replacement)
{
    // Written through a pointer into room for the most the bytes can become: a well-formed
    // sequence keeps its length, an ill-formed one of at least a byte becomes the replacement.
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * std::max<std::size_t>(1, replacement.size()));
    out.resize(start + write_utf8_with_replacement(bytes, out.data() + start, replacement));
}

void append_unmarked(std::string_view marked, std::string& out)
{
    for (std::size_t at = 0; at < marked.size();) {
        const std::size_t mark = marked.find(replacement_mark, at);
        out += marked.substr(at, mark - at);
        if (mark == std::string_view::npos)
            return;
        out += replacement_utf8;
        at = mark + 1;
    }
}

std::string utf8_with_replacement(std::span<const std::uint8_t> bytes)
{
    std::string out;
    append_utf8_with_replacement(bytes, out);
    return out;
}

void clip_utf8(std::string& text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return;
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    text.resize(end);
}

CountedText write_line_text(std::span<const std::uint8_t> bytes, char* const to,
    std::uint64_t cells, std::uint64_t tab_cells)
{
    LineCount count{0, cells, tab_cells, false};
    const Decoded done = decode_all<1>(bytes.data(), bytes.data() + bytes.size(), to,
        [&](const std::uint8_t* f, const std::uint8_t* e, char* t) {
            return decode_line_quickly(f, e, t, count);
        });
    // Each zero that came out was counted as a unit and a cell of its own.
    count.units -= done.zeros;
    count.cells -= done.zeros;
    return {static_cast<std::size_t>(done.to - to), count.units, count.cells, count.tabs,
        static_cast<std::size_t>(done.from - bytes.data())};
}
