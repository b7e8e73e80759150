#pragma once

#include "core/log/log_render.h"
#include "core/log/log_store.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

// The user's edits of the log. Each edit replaces the positions [begin, end) with new text, which
// may hold line feeds, through the store's range edit: the bytes traffic wrote stay where they
// are, and traffic keeps appending at the end, after every edit.
//
// The last edits are kept with what they removed and what they put in, as excerpts of the store
// (its line records and pieces, never a copy of the text), to be undone and redone: undoing the
// deletion of a million lines puts their records back. Traffic only ever appends, so a position
// before the end names the same place until the log is cleared (forget()). Runs of typing, or of
// one deleting key, undo as one step. Everything here runs on the UI thread.
class LogEditor {
public:
    // The history is bounded: the oldest steps go first, and an edit whose excerpts hold more than
    // the whole budget cannot be undone at all (the history is forgotten rather than left with a
    // gap).
    static constexpr std::size_t history_steps = 200;
    static constexpr std::size_t history_bytes = std::size_t{64} << 20;

    enum class Kind : std::uint8_t { other, typing, erasing_back, erasing_forward };

    // What one edit, undo or redo did to the log: the view lays out and announces this much.
    struct Change {
        std::size_t first_line; // lines from this one on changed, came or went
        qint64 begin; // where the new text starts
        qint64 caret; // just after the new text
        std::string removed; // UTF-8, made only while assistive technology listens
    };

    explicit LogEditor(LogStore& store) : _store(store) {}

    // Replaces [begin, end) with text ('\n' ends a line). The new text takes the colour of the
    // text before it; at the start of a line, of the text after it.
    Change replace(qint64 begin, qint64 end, const QString& text, Kind kind = Kind::other);
    std::optional<Change> undo();
    std::optional<Change> redo();
    bool can_undo() const { return !_undo.empty(); }
    bool can_redo() const { return !_redo.empty(); }
    // The log was cleared: no position of the history means anything any more.
    void forget();

private:
    struct Step {
        qint64 at;
        LogStore::Excerpt removed;
        LogStore::Excerpt inserted;
        Kind kind;
        qint64 removed_chars() const { return static_cast<qint64>(removed.chars()); }
        qint64 inserted_chars() const { return static_cast<qint64>(inserted.chars()); }
    };

    std::string _text_for_listeners(const LogStore::Excerpt& excerpt) const;
    LogTag _colour_for(qint64 begin, qint64 end) const;
    bool _inside_pair(qint64 position) const;
    bool _still_there(qint64 end);
    std::optional<Change> _reverse_last(std::deque<Step>& from, std::deque<Step>& to);
    void _remember(Step step);
    bool _merge(Step& step);
    static std::size_t _bytes(const Step& step);

    LogStore& _store;
    std::deque<Step> _undo; // oldest first
    std::deque<Step> _redo; // the next to redo last, each turned around (see _reverse_last)
    std::size_t _undo_bytes = 0;
    bool _may_merge = false; // the last step is the latest edit, nothing undone since
};
