#pragma once

#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <thread>

class QStyleOptionFrame;

// The send bar's one-line entry. It keeps the whole text, however long a paste, but lays out and
// paints only the characters in sight: a paste, a key or a repaint costs what it changes and what
// fits in the entry, never the whole text (a line edit shapes the whole text after every change,
// seconds for a pasted dump of megabytes).
//
// It offers what the send bar uses of a line edit, under a line edit's names so that the window
// and the send history drive it the same way: the text, a hint shown while it is empty, the caret
// and a selection, typing, Backspace and Delete, Left, Right, Home and End (with Shift to select),
// Select All, Cut, Copy and Paste by key and by its menu, the input method's text, and Return.
// Up and Down are left to whoever filters its keys (the send history). There is no undo.
// UI thread only.
class SendEntry : public QWidget {
    Q_OBJECT
public:
    // The most UTF-16 units laid out at once: a screenful, with room to spare, even of the
    // narrowest characters; zero-width marks past it are not drawn.
    static constexpr qsizetype max_laid_out = 4096;

    explicit SendEntry(QWidget* parent = nullptr);
    ~SendEntry() override;

    const QString& text() const { return _text; }
    void setText(const QString& text); // the caret goes to the end
    QString placeholderText() const { return _placeholder; }
    void setPlaceholderText(const QString& text);

    qsizetype cursorPosition() const { return _caret; }
    void setCursorPosition(qsizetype position);
    // Moves the caret to position and selects what lies between it and where the caret was or
    // the selection began.
    void select_to(qsizetype position);
    qsizetype selection_anchor() const { return _anchor; } // the caret when nothing is selected
    bool hasSelectedText() const { return _anchor != _caret; }
    QString selectedText() const;
    void selectAll();
    void home(bool mark);
    void end(bool mark);
    void insert(const QString& text); // replaces the selection
    void cut();
    void copy() const;
    void paste();
    // The first character in sight, as the entry has scrolled to keep the caret in sight.
    qsizetype first_shown() const { return _first_shown; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void returnPressed();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _init_frame(QStyleOptionFrame* option) const;
    QRect _content_rect() const;
    qsizetype _span_in_sight() const;
    qsizetype _first_for_right_edge(qsizetype end) const;
    // Lays out the characters in sight from _first_shown; what the last paint and a click use.
    void _lay_out() const;
    void _move_caret(qsizetype position, bool mark);
    void _remove_selection();
    void _erase(int direction); // -1 Backspace, +1 Delete
    void _changed();
    void _keep_caret_in_sight();
    qsizetype _position_at(int x) const;
    qsizetype _step(qsizetype position, int direction) const; // whole surrogate pairs
    bool _handles_shortcut(const QKeyEvent* key) const;
    // A long text shared with someone else (the clipboard after a paste, the send history after
    // Return) would be copied whole by the next key: the copy is made beside the window instead,
    // and taken in unless the text changed meanwhile.
    void _own_text_beside();
    void _settle_copy(); // joins the copier and takes its copy if the text is still the same

    QString _text;
    QString _placeholder;
    qsizetype _caret = 0;
    qsizetype _anchor = 0; // the other end of the selection; the caret when none
    qsizetype _first_shown = 0;
    // The characters in sight, laid out: from _first_shown, at most max_laid_out units.
    mutable QTextLayout _layout;
    mutable bool _laid_out = false;
    std::thread _copier; // makes the copy of _own_text_beside(); joined by _settle_copy()
    QString _copy_source; // the shared text the copier copies
    QString _own_copy; // the copier's until joined
};
