#pragma once

#include "core/log/log_segments.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

// The store's bookkeeping for its open line, the last one, where traffic arrives. Short text
// gathers here on its way into the line's last segment, so that a device sending one byte at a
// time still makes one segment per line; and the segments already committed are summed up, which
// tells when the line needs an index and when its next index mark is due. A closed line, or a
// cleared store, starts afresh with reset().
struct OpenLine {
    static constexpr std::size_t gather_bytes = log_text_segment_bytes;

    std::array<std::uint8_t, gather_bytes> gathered{};
    std::size_t gathered_size = 0;
    LogTag gathered_tag = LogTag::info;
    SegmentForm gathered_form = SegmentForm::plain;
    // The gathered text's positions and the cell after it, counted as it came.
    SegmentExtent gathered_extent{0, 0};
    // The committed segments: their extent, their bytes (a header byte each), how many there are,
    // and the bytes when the line's index last took a mark.
    SegmentExtent committed{0, 0};
    std::uint64_t bytes = 0;
    std::uint64_t segments = 0;
    std::uint64_t mark_bytes = 0;

    // Leaves the gathered buffer as it is: nothing of it counts once gathered_size is zero.
    void reset()
    {
        gathered_size = 0;
        committed = {0, 0};
        bytes = 0;
        segments = 0;
        mark_bytes = 0;
    }
    // Nothing gathered or committed yet.
    bool empty() const { return gathered_size == 0 && segments == 0; }

    // Whether text of this colour and length has to wait until the gathered text is committed.
    bool must_flush_for(std::size_t size, LogTag tag) const
    {
        return gathered_size > 0 && (tag != gathered_tag || gathered_size + size > gather_bytes);
    }
    // Text that fits, `extent` counted from where the line ends: it joins the gathered text,
    // which becomes text once any part of it is.
    void gather(std::span<const std::uint8_t> text, LogTag tag, SegmentForm form,
        const SegmentExtent& extent)
    {
        if (gathered_size == 0) {
            gathered_tag = tag;
            gathered_form = form;
            gathered_extent.chars = 0;
        } else if (form == SegmentForm::text) {
            gathered_form = SegmentForm::text;
        }
        gathered_extent = {gathered_extent.chars + extent.chars, extent.cells_after};
        std::memcpy(gathered.data() + gathered_size, text.data(), text.size());
        gathered_size += text.size();
    }
    // The gathered text as a segment not yet in any stream.
    LogSegment gathered_segment() const
    {
        return {gathered_form, gathered_tag, gathered.data(), gathered_size};
    }
    bool is_gathered(const LogSegment& segment) const
    {
        return gathered_size > 0 && segment.data == gathered.data();
    }

    // A segment of `content_bytes` committed after the others, ending at `extent`'s cell.
    void count_committed(const SegmentExtent& extent, std::size_t content_bytes)
    {
        committed = {committed.chars + extent.chars, extent.cells_after};
        bytes += content_bytes + 1;
        ++segments;
    }
    bool mark_due(std::uint64_t every_bytes) const { return bytes - mark_bytes >= every_bytes; }
    void mark_taken() { mark_bytes = bytes; }
};
