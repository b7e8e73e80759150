#pragma once

#include "core/log/log_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finds a term in the text a LogStore shows (timestamps and hexadecimal pairs as shown), in
// slices, so that the caller can spread a search of any log over many short steps. Qt-free; it
// reads the store through its public text interface only, on the thread that owns the store.
//
// Positions count UTF-16 code units, as the store's do. A term holds no line feed, so a match
// never reaches over the end of a line. Without "match case" the letters A to Z match either
// case; other characters match only themselves.
//
// The count runs from the start of the log on, one slice per step, and remembers how many matches
// each slice held: that is all it keeps, a few bytes per slice, so finding the next or the
// previous match among what is counted reads one or two slices again. Text that arrives later
// is counted by later steps; after an edit or a clear, restart() counts again from the start.
class LogSearch {
public:
    // Text read per step: a few milliseconds, so a step leaves the UI thread free again soon.
    static constexpr std::uint64_t slice_chars = std::uint64_t{1} << 18;

    struct Match {
        std::uint64_t begin;
        std::uint64_t end;
        bool operator==(const Match&) const = default;
    };
    // What one slice held: its end is where the next slice starts.
    struct SliceScan {
        std::uint64_t end;
        std::uint64_t count;
    };

    // A smaller slice only makes more, shorter steps; tests use one to cross many boundaries in
    // a short log.
    explicit LogSearch(const LogStore& store, std::uint64_t slice = slice_chars)
        : _store(store), _slice_chars(slice)
    {
    }
    LogSearch(const LogSearch&) = delete;
    LogSearch& operator=(const LogSearch&) = delete;

    // A new term, in UTF-8: the count starts again. An empty term matches nothing.
    void set_term(std::string_view term, bool match_case);
    void restart();
    bool has_term() const { return !_term.empty(); }
    std::uint64_t term_chars() const { return _term_chars; }

    // Counts one more slice; false when everything the store holds is counted.
    bool count_step();
    bool counting_done() const;
    std::uint64_t count() const { return _total; }
    std::uint64_t counted_to() const { return _slices.empty() ? 0 : _slices.back().end; }

    // Among the counted text: the first match at or after `from`, the last one before `before`,
    // and how many matches start before a position.
    std::optional<Match> next_counted(std::uint64_t from) const;
    std::optional<Match> previous_counted(std::uint64_t before) const;
    std::uint64_t counted_before(std::uint64_t position) const;

    // Scans `chars` positions from `begin`, which must be where a character starts: counts the
    // matches that start there, and lists their starts when `starts` is given. The end it gives
    // back is where a character starts, at or just after begin + chars.
    SliceScan scan(
        std::uint64_t begin, std::uint64_t chars, std::vector<std::uint64_t>* starts) const;

private:
    struct Slice {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t count;
        std::uint64_t store_end; // the store's end when it was counted
    };
    std::size_t _slice_holding(std::uint64_t position) const; // first slice ending after it
    std::vector<std::uint64_t> _starts_in(const Slice& slice) const;

    const LogStore& _store;
    const std::uint64_t _slice_chars;
    std::string _term; // folded to lower case unless _match_case
    std::uint64_t _term_chars = 0;
    bool _match_case = true;
    std::vector<Slice> _slices;
    std::uint64_t _total = 0;
};
