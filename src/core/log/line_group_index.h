#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Running totals of a per-line quantity over groups of lines, so that "where does line n start"
// and "which line holds position p" cost one binary search over the groups plus a walk through at
// most one group, and a change at the end of the log recounts only the last group.
class LineGroupIndex {
public:
    static constexpr std::size_t group_lines = 1024;

    // The quantity changed for the lines from `from` on (lines may have come or gone there):
    // recounts those groups with count_of(line).
    template <typename CountOf> void update(std::size_t from, std::size_t lines, CountOf count_of)
    {
        from = from < _counted ? from : _counted;
        const std::size_t first_group = from / group_lines;
        std::uint64_t running = first_group < _starts.size() ? _starts[first_group] : _total;
        _starts.resize(first_group);
        for (std::size_t line = first_group * group_lines; line < lines; ++line) {
            if (line % group_lines == 0)
                _starts.push_back(running);
            running += count_of(line);
        }
        _total = running;
        _counted = lines;
    }
    // Only the lines of one group changed, none came or went, and the totals were up to date
    // before: recounts that group and moves the later ones.
    template <typename CountOf> void update_group(std::size_t line, CountOf count_of)
    {
        const std::size_t group = line / group_lines;
        if (group >= _starts.size())
            return;
        const std::uint64_t old_end = group + 1 < _starts.size() ? _starts[group + 1] : _total;
        std::uint64_t end = _starts[group];
        for (std::size_t l = group * group_lines; l < std::min(_counted, (group + 1) * group_lines);
             ++l)
            end += count_of(l);
        for (std::size_t g = group + 1; g < _starts.size(); ++g)
            _starts[g] = _starts[g] - old_end + end;
        _total = _total - old_end + end;
    }
    std::size_t counted() const { return _counted; }
    void clear()
    {
        _starts = std::vector<std::uint64_t>();
        _total = 0;
        _counted = 0;
    }

    std::uint64_t total() const { return _total; }
    template <typename CountOf> std::uint64_t start_of(std::size_t line, CountOf count_of) const
    {
        const std::size_t group = line / group_lines;
        if (group >= _starts.size())
            return _total;
        std::uint64_t at = _starts[group];
        for (std::size_t l = group * group_lines; l < line; ++l)
            at += count_of(l);
        return at;
    }
    // The line whose span holds position; the last line for positions at or past the end.
    template <typename CountOf>
    std::size_t line_at(std::uint64_t position, std::size_t lines, CountOf count_of) const
    {
        if (lines == 0)
            return 0;
        std::size_t low = 0;
        std::size_t high = _starts.size();
        while (high - low > 1) { // last group whose start is at or before position
            const std::size_t mid = (low + high) / 2;
            (_starts[mid] <= position ? low : high) = mid;
        }
        std::uint64_t at = _starts.empty() ? 0 : _starts[low];
        for (std::size_t line = low * group_lines; line < lines; ++line) {
            at += count_of(line);
            if (position < at)
                return line;
        }
        return lines - 1;
    }

private:
    std::vector<std::uint64_t> _starts; // total before each group
    std::uint64_t _total = 0;
    std::size_t _counted = 0; // lines the totals cover
};
