/*
 * Lets assistive tools read and move through the send entry's text. Qt passes objects to the
 * installed factory, which answers with an adapter for a SendEntry and null for others. The
 * adapter keeps no copy of text or caret: queries read the live widget, and requests to move or
 * select go through its own caret methods. Positions narrow from the entry's qsizetype to the
 * interface's int on the way out.
 */
#include "app/window/send_entry_accessible.h"

#include "app/window/send_entry.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>
#include <limits>

namespace {

// The entry's text to a screen reader, in UTF-16 positions as the entry counts them.
class SendEntryAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit SendEntryAccessible(SendEntry* entry)
        : QAccessibleWidget(entry, QAccessible::EditableText)
    {
    }

    // Qt finds the text methods through this cast; without it a reader would get the value but no
    // positions, caret or selection.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return entry()->text(); // shared, not copied
        return QAccessibleWidget::text(type);
    }

    void selection(int index, int* start, int* end) const override
    {
        *start = *end = 0;
        if (index != 0 || !entry()->hasSelectedText())
            return;
        const auto [from, to] = std::minmax(entry()->cursorPosition(), _anchor());
        *start = clamp(from);
        *end = clamp(to);
    }
    int selectionCount() const override { return entry()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { entry()->setCursorPosition(entry()->cursorPosition()); }
    // The caret goes to start first because select_to extends from there: 2 and 5 leave the anchor
    // at 2 and the caret at 5.
    void setSelection(int, int start, int end) override
    {
        entry()->setCursorPosition(start);
        entry()->select_to(end);
    }
    int cursorPosition() const override { return clamp(entry()->cursorPosition()); }
    void setCursorPosition(int position) override { entry()->setCursorPosition(position); }
    QString text(int start, int end) const override
    {
        // A reversed range gives an empty string; a length of -1 would make mid return the whole
        // rest of the text.
        return entry()->text().mid(start, std::max(0, end - start));
    }
    int characterCount() const override { return clamp(entry()->text().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    // The entry scrolls to keep its caret in sight, so showing a position means moving the caret
    // there.
    void scrollToSubstring(int start, int) override { entry()->setCursorPosition(start); }
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    SendEntry* entry() const { return static_cast<SendEntry*>(widget()); }
    qsizetype _anchor() const { return entry()->selection_anchor(); }
    static int clamp(qsizetype position)
    {
        // Limited before the cast, so a position past int's range reads as the largest int, not a
        // negative number.
        return static_cast<int>(std::min<qsizetype>(position, std::numeric_limits<int>::max()));
    }
};

QAccessibleInterface* send_entry_interface(const QString& class_name, QObject* object)
{
    // The name must match the class name in SendEntry's meta-object, and it is what makes the
    // downcast valid. Qt's accessibility cache owns the returned adapter.
    if (class_name == QLatin1String("SendEntry") && object && object->isWidgetType())
        return new SendEntryAccessible(static_cast<SendEntry*>(object));
    return nullptr;
}

} // namespace

void install_send_entry_accessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&send_entry_interface);
        return true;
    }();
    (void)installed;
}
