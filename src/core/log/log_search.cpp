/*
 * Counts the matches of a term by reading the store's text slice by slice, keeping only each
 * slice's bounds and its number of matches. Each counting step appends a slice that begins where
 * the last one ended, so the slices stay contiguous and ascending, and the running total is the
 * sum of their counts. Lookups find a slice by binary search and scan it again for exact
 * positions. The term and the text are folded alike before their bytes are compared.
 */
#include "core/log/log_search.h"

#include "core/base/find_bytes.h"
#include "core/text/utf8.h"

#include <algorithm>

namespace {

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes of multi-byte UTF-8 characters lie
// outside the range, so folding never changes a length or an offset.
char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

void fold_all(std::string& text)
{
    for (char& c : text)
        c = fold(c);
}

std::uint64_t utf16_units(const char* begin, const char* end)
{
    return utf16_length({begin, static_cast<std::size_t>(end - begin)});
}

} // namespace

void LogSearch::set_term(std::string_view term, bool match_case)
{
    _term = std::string(term);
    _match_case = match_case;
    if (!match_case)
        fold_all(_term);
    _term_chars = utf16_units(_term.data(), _term.data() + _term.size());
    restart();
}

void LogSearch::restart()
{
    _slices = std::vector<Slice>();
    _total = 0;
}

bool LogSearch::counting_done() const
{
    if (!has_term())
        return true;
    const std::uint64_t end = _store.char_count();
    // The last slice read up to the end: a match may since have been completed there.
    return counted_to() >= end && (_slices.empty() || _slices.back().store_end == end);
}

bool LogSearch::count_step()
{
    if (counting_done())
        return false;
    const std::uint64_t end = _store.char_count();
    // Only a slice that reached the store's end is taken back: with "er" last in the store, "ror"
    // arriving later completes a match that starts in the old slice.
    if (!_slices.empty() && _slices.back().end == _slices.back().store_end
        && _slices.back().store_end != end) {
        _total -= _slices.back().count; // counted up to the old end: counted again
        _slices.pop_back();
    }
    const std::uint64_t begin = counted_to();
    // The open line gets a slice of its own: the one slice that text arriving later changes,
    // and so the one counted again.
    std::uint64_t chars = _slice_chars;
    const std::uint64_t open_line = _store.line_start(_store.line_count() - 1);
    // With a slice of 1000, 500 characters in the store and the open line starting at 450, this
    // step counts 0 to 450 and the next one 450 to 500.
    if (begin < open_line && begin + chars >= end)
        chars = open_line - begin;
    const SliceScan scanned = scan(begin, chars, nullptr);
    _slices.push_back({begin, scanned.end, scanned.count, end});
    _total += scanned.count;
    return !counting_done();
}

LogSearch::SliceScan LogSearch::scan(
    std::uint64_t begin, std::uint64_t chars, std::vector<std::uint64_t>* starts) const
{
    const std::uint64_t store_end = _store.char_count();
    const std::uint64_t end = std::min(store_end, begin + chars);
    if (begin >= end)
        return {begin, 0};
    std::string text = _store.text(begin, end);
    const std::size_t own_bytes = text.size();
    const std::uint64_t reached = begin + utf16_units(text.data(), text.data() + text.size());
    if (_term.empty())
        return {reached, 0};
    // A match starting in this slice may end in the next one: its first characters come along.
    text += _store.text(end, std::min(store_end, end + _term_chars));
    if (!_match_case)
        fold_all(text);

    std::uint64_t count = 0;
    const char* base = text.data();
    const char* const own_end = base + own_bytes;
    const char* const text_end = base + text.size();
    const char* at = base;
    const char* counted_from = base; // positions are counted up to here
    std::uint64_t position = begin;
    while (at < own_end) {
        const char* hit = find_bytes(at, static_cast<std::size_t>(text_end - at), _term);
        // A hit in the borrowed characters belongs to the next slice, which finds it itself;
        // counting it here would count it twice.
        if (hit == nullptr || hit >= own_end)
            break;
        ++count;
        if (starts) {
            // Adds only the stretch since the previous hit, so listing many starts walks the text
            // once.
            position += utf16_units(counted_from, hit);
            counted_from = hit;
            starts->push_back(position);
        }
        // Moves on by one character, not by the term's length, so overlapping matches count: "aa"
        // is found twice in "aaa".
        at = hit + 1;
        while (at < own_end && is_utf8_continuation(*at))
            ++at;
    }
    return {reached, count};
}

std::size_t LogSearch::_slice_holding(std::uint64_t position) const
{
    // A position equal to a slice's end falls to the next slice; one past all counted text gives
    // the number of slices.
    return static_cast<std::size_t>(
        std::upper_bound(_slices.begin(), _slices.end(), position,
            [](std::uint64_t p, const Slice& slice) { return p < slice.end; })
        - _slices.begin());
}

std::vector<std::uint64_t> LogSearch::_starts_in(const Slice& slice) const
{
    std::vector<std::uint64_t> starts;
    scan(slice.begin, slice.end - slice.begin, &starts);
    return starts;
}

std::optional<LogSearch::Match> LogSearch::next_counted(std::uint64_t from) const
{
    for (std::size_t i = _slice_holding(from); i < _slices.size(); ++i) {
        if (_slices[i].count == 0)
            continue;
        for (std::uint64_t start : _starts_in(_slices[i])) {
            if (start >= from)
                return Match{start, start + _term_chars};
        }
    }
    return std::nullopt;
}

std::optional<LogSearch::Match> LogSearch::previous_counted(std::uint64_t before) const
{
    if (before == 0)
        return std::nullopt;
    // The last candidate starts at before - 1. The cap covers a position past the counted text,
    // and the loop's decrement makes the holding slice the first one read.
    for (std::size_t i = std::min(_slice_holding(before - 1) + 1, _slices.size()); i-- > 0;) {
        if (_slices[i].count == 0)
            continue;
        const std::vector<std::uint64_t> starts = _starts_in(_slices[i]);
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            if (*it < before)
                return Match{*it, *it + _term_chars};
        }
    }
    return std::nullopt;
}

std::uint64_t LogSearch::counted_before(std::uint64_t position) const
{
    const std::size_t holding = _slice_holding(position);
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < holding; ++i)
        before += _slices[i].count;
    // Only this slice can have matches on both sides of the position, so it alone is scanned
    // again.
    if (holding < _slices.size() && _slices[holding].count > 0) {
        for (std::uint64_t start : _starts_in(_slices[holding]))
            before += start < position ? 1 : 0;
    }
    return before;
}
