/*
 * Hands a line's segments in order to a callback, each with the count of chars and cells before
 * it. One WalkAt carries that position from segment to segment and across pieces, so each step
 * relies on the one before. A callback that returns false ends the walk at every level.
 */
#pragma once

// The walk through a line's segments that the reader, the index and the edits share. Only the
// store's own files include this.
#include "core/log/log_store.h"

template <typename Visit>
bool LogStore::_visit_segment(const Segment& segment, Spot spot, WalkAt& at, Visit& visit)
{
    // The extent depends on the cell the segment starts at, so at.cells must be up to date here.
    const Extent extent = segment_extent(segment, at.cells);
    if (!visit(segment, at.chars, at.cells, extent, spot))
        return false;
    at.chars += extent.chars;
    // Chars add up, but cells_after is already a position in the line, so it replaces the old
    // value.
    at.cells = extent.cells_after;
    return true;
}

template <typename Visit>
bool LogStore::_walk_piece(const Piece& piece, WalkAt& at, Visit& visit) const
{
    const SegmentStream& stream = piece.in_traffic ? _traffic : _edits;
    std::size_t header = 0;
    // A slice is part of one segment: from 3 and to 8 give size 5, starting 3 in. It ignores
    // at.where.
    if (piece.slice) {
        Segment segment = decode_segment(stream.at(piece.begin), header);
        segment.data += piece.from;
        segment.size = piece.to - piece.from;
        return _visit_segment(segment, Spot{at.piece, piece.begin}, at, visit);
    }
    while (at.where < piece.end) {
        at.where = stream.next_segment(at.where);
        // next_segment() may move past the piece's end, so the bound is checked again before
        // decoding.
        if (at.where >= piece.end)
            break;
        const Segment segment = decode_segment(stream.at(at.where), header);
        if (!_visit_segment(segment, Spot{at.piece, at.where}, at, visit))
            return false;
        at.where = SegmentStream::after(at.where, header + segment.bytes().size());
    }
    return true;
}

template <typename Visit>
bool LogStore::_walk_pieces_from(
    std::size_t line, const LinePieces& pieces, WalkAt at, Visit& visit) const
{
    for (; at.piece < pieces.count; ++at.piece) {
        if (!_walk_piece(pieces[at.piece], at, visit))
            return false;
        // Only the first piece starts at the caller's at.where; later ones start at their own
        // begin.
        if (at.piece + 1 < pieces.count)
            at.where = pieces[at.piece + 1].begin;
    }
    // The last line may also have gathered text that is in no piece, hence the spot one past the
    // last piece.
    if (line + 1 == _lines.size() && _open.gathered_size > 0) {
        const Segment segment = _open.gathered_segment();
        return visit(
            segment, at.chars, at.cells, segment_extent(segment, at.cells), Spot{pieces.count, 0});
    }
    return true;
}

template <typename Visit>
void LogStore::_walk_pieces(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const
{
    const LinePieces pieces = _line_pieces(line);
    _walk_pieces_from(line, pieces, _walk_start(line, pieces, seek, target), visit);
}

template <typename Visit>
void LogStore::_walk_line(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const
{
    _walk_pieces(line, seek, target,
        [&](const Segment& segment, std::uint64_t chars, std::uint64_t cells, Extent extent, Spot) {
            return visit(segment, chars, cells, extent);
        });
}
