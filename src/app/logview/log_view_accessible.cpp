/*
 * Lets screen readers and other assistive technology read, navigate and edit the log through Qt's
 * accessibility interfaces. A factory, registered once, builds an adapter for a LogView when Qt
 * asks for one. The adapter keeps no text or caret of its own: each query goes to the view or its
 * store, and each change of caret, selection or text goes through the view. Queries by unit
 * (character, word, sentence, line) all rest on one function that finds the span around an offset.
 * Offsets are ints on Qt's side and 64-bit in the view, so what comes from the view is clamped on
 * its way out.
 */
#include "app/logview/log_view_accessible.h"

#include "app/logview/log_view.h"

#include <QAccessibleWidget>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace {

// Also the longest reach of a word or sentence: one that runs further is reported as ending at the
// window's edge.
constexpr int boundary_window = 4096; // UTF-16 units either side of an offset

// The log's text to a screen reader. Positions are those of LogView (UTF-16 code units); a log
// longer than an int can count shows its first 2^31 - 1 positions. Assistive technology edits
// the log through the same steps as the keyboard, each one to undo.
class LogViewAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface {
public:
    explicit LogViewAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    // The caller gets a bare void*, and each base interface lies at its own address within the
    // object, so the pointer must be cast to the very interface asked for before it loses its
    // type.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text type) const override
    {
        // The value is the log from its start, cut at the view's copy limit constant; other kinds
        // of text, such as the name, come from the base class.
        if (type == QAccessible::Value)
            return QString::fromStdString(
                store().text(0, store().char_count(), LogView::copy_limit_bytes));
        return QAccessibleWidget::text(type);
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // The view has one selection, so 0 is the only valid index; both offsets stay 0 otherwise.
        // The anchor may lie after the caret, hence the ordering below.
        if (selectionIndex != 0 || view()->anchor() == view()->caret())
            return;
        *startOffset = clamp(std::min(view()->anchor(), view()->caret()));
        *endOffset = clamp(std::max(view()->anchor(), view()->caret()));
    }
    int selectionCount() const override { return view()->anchor() != view()->caret() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        // With a single selection to hold, adding one replaces whatever was selected.
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        // Deselecting collapses the anchor onto the caret, which stays where it is.
        if (selectionIndex == 0)
            view()->set_selection(view()->caret(), view()->caret());
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        // The start becomes the anchor and the end the caret, so the order given decides which end
        // later moves.
        if (selectionIndex == 0)
            view()->set_selection(startOffset, endOffset);
    }
    int cursorPosition() const override { return clamp(view()->caret()); }
    void setCursorPosition(int position) override { view()->set_selection(position, position); }

    QString text(int startOffset, int endOffset) const override
    {
        // This check must come before the casts below: a negative offset would turn into a huge
        // unsigned one.
        if (startOffset < 0 || endOffset <= startOffset)
            return {};
        return QString::fromStdString(store().text(
            static_cast<std::uint64_t>(startOffset), static_cast<std::uint64_t>(endOffset)));
    }
    int characterCount() const override { return clamp(static_cast<qint64>(store().char_count())); }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
        int* endOffset) const override
    {
        // The unit before is the one holding the position just ahead of this unit's start. In
        // "ab\ncd", offset 4 lies in the line [3, 5); position 2, the line feed, belongs to the
        // first line, so [0, 2) is returned.
        const int start = boundaries(offset, boundary).first;
        if (start <= 0) {
            *startOffset = *endOffset = -1;
            return {};
        }
        return textAtOffset(start - 1, boundary, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
        int* endOffset) const override
    {
        const int end = boundaries(offset, boundary).second;
        // A line's span ends before its line feed: the next line starts after it.
        const bool lines =
            boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary;
        const int next = lines ? end + 1 : end;
        // A line may start at the very end of the text: in "ab\n", the line after offset 1 is the
        // empty one at 3, which equals the count. Other units need at least one character there.
        if (next > characterCount() || (next == characterCount() && !lines)) {
            *startOffset = *endOffset = -1;
            return {};
        }
        return textAtOffset(next, boundary, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
        int* endOffset) const override
    {
        // The end of the text is accepted, as the caret can stand there; -1 in both offsets
        // reports that there is no such unit.
        if (offset < 0 || offset > characterCount()) {
            *startOffset = *endOffset = -1;
            return {};
        }
        const auto [start, end] = boundaries(offset, boundary);
        *startOffset = start;
        *endOffset = end;
        return text(start, end);
    }

    QRect characterRect(int offset) const override
    {
        // The view answers in viewport coordinates, while accessibility works in screen
        // coordinates.
        const QRect local = view()->position_rect(offset);
        return QRect(view()->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        return clamp(view()->position_at(view()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int startIndex, int) override { view()->scroll_to_position(startIndex); }

    // The attributes Qt's own text views give a run, with the run's colour.
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        const int count = characterCount();
        // The special offsets are -2 for the caret and -1 for the end. The caret is resolved first
        // because it may itself be at the end: in a log of 10 characters, -2 becomes 10 and then
        // 9, the last character. In an empty log, 0 becomes -1 and is refused below.
        if (offset == -2)
            offset = cursorPosition();
        if (offset == -1 || offset == count)
            offset = count - 1;
        if (offset < 0 || offset > count) {
            *startOffset = *endOffset = -1;
            return {};
        }
        const LogStore::Stretch stretch = store().stretch_at(static_cast<std::uint64_t>(offset));
        *startOffset = clamp(static_cast<qint64>(stretch.begin));
        *endOffset = clamp(static_cast<qint64>(stretch.end));
        const QFont font = view()->font();
        QString family = font.families().value(0, font.family());
        // The backslash is escaped first; later in the list, it would double those just put before
        // the other characters.
        for (const char* special : {"\\", ":", ",", "=", ";", "\""})
            family.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
        const QColor colour = LogView::tag_colour(stretch.tag);
        QString result = QStringLiteral("font-family:\"%1\";").arg(family);
        // A font sized in pixels has a point size of -1, and the attribute is then left out.
        if (const int points = font.pointSize(); points > 0)
            result += QStringLiteral("font-size:%1pt;").arg(points);
        result += QStringLiteral("font-weight:%1;font-style:%2;text-position:baseline;")
                      .arg(QLatin1String(font.weight() > QFont::Normal ? "bold" : "normal"),
                          QLatin1String(font.italic() ? "italic" : "normal"));
        result += QStringLiteral("color:rgb(%1,%2,%3);text-align:left;")
                      .arg(colour.red())
                      .arg(colour.green())
                      .arg(colour.blue());
        return result;
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override
    {
        view()->replace_text(startOffset, endOffset, {});
    }
    void insertText(int offset, const QString& text) override
    {
        // An empty range takes nothing away, so replacing it only inserts.
        view()->replace_text(offset, offset, text);
    }
    void replaceText(int startOffset, int endOffset, const QString& text) override
    {
        view()->replace_text(startOffset, endOffset, text);
    }

private:
    LogView* view() const { return static_cast<LogView*>(widget()); }
    const LogStore& store() const { return view()->store(); }
    // Pins a 64-bit position to what an int holds: 3000000000 becomes 2147483647.
    static int clamp(qint64 value)
    {
        return static_cast<int>(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
    }

    // The span of the unit around offset: a character, a word or sentence of its line, its line
    // without the line feed, or the whole text.
    std::pair<int, int> boundaries(int offset, QAccessible::TextBoundaryType boundary) const
    {
        const int count = characterCount();
        // textBeforeOffset and textAfterOffset pass their offset unchecked and rely on this.
        offset = std::clamp(offset, 0, count);
        if (boundary == QAccessible::NoBoundary)
            return {0, count};
        if (boundary == QAccessible::CharBoundary)
            return {offset, std::min(offset + 1, count)};
        const std::size_t line = store().line_at(static_cast<std::uint64_t>(offset));
        const int start = clamp(static_cast<qint64>(store().line_start(line)));
        const int end =
            clamp(static_cast<qint64>(store().line_start(line) + store().line_chars(line)));
        // Both mean a line of the store, up to its line feed, not a row as wrapped on screen.
        if (boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary)
            return {start, end};
        // Words and sentences are looked for near the offset: a line can be megabytes long.
        const int from = std::max(start, offset - boundary_window);
        // For a line over [1000, 101000) and offset 50000, the window is [45904, 54096).
        const int to = std::min(end, offset + boundary_window);
        const QString line_text = text(from, to);
        QTextBoundaryFinder finder(boundary == QAccessible::WordBoundary
                ? QTextBoundaryFinder::Word
                : QTextBoundaryFinder::Sentence,
            line_text);
        // The finder counts from the window's start, so offsets lose from here and regain it in
        // the result.
        finder.setPosition(std::min(offset - from, static_cast<int>(line_text.size())));
        // An offset already on a boundary starts its own unit. In "foo bar", offset 5 steps back
        // to 4 and gives [4, 7), while offset 3 gives the space, [3, 4).
        const qsizetype before =
            finder.isAtBoundary() ? finder.position() : finder.toPreviousBoundary();
        finder.setPosition(std::min(offset - from, static_cast<int>(line_text.size())));
        const qsizetype after = finder.toNextBoundary();
        // The finder answers -1 where it has no boundary, as past the end of the text or in an
        // empty line; the span then stops at the window's edges.
        return {from + static_cast<int>(std::max<qsizetype>(0, before)),
            from + static_cast<int>(after < 0 ? line_text.size() : after)};
    }
};

// Qt calls this with a class name; null tells it that this factory has nothing for that class. The
// name matched is the one Q_OBJECT gives LogView, so renaming the class means changing it here
// too.
QAccessibleInterface* log_view_interface(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String("LogView") && object && object->isWidgetType())
        return new LogViewAccessible(static_cast<LogView*>(object));
    return nullptr;
}

} // namespace

// Each LogView's constructor calls this; the static's initialiser runs only the first time, so the
// factory is registered once.
void install_log_view_accessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&log_view_interface);
        return true;
    }();
    (void)installed;
}
