/*
 * Steps through sent texts on Up and Down. The event filter turns a plain arrow press into a step,
 * which moves _at along _entries and puts the text found there into the entry. One place past the
 * newest text stands for the draft, and loading or recording returns there.
 */
#include "app/window/send_history.h"

#include "app/window/send_entry.h"

#include <QKeyEvent>

SendHistory::SendHistory(SendEntry* entry) : QObject(entry), _entry(entry)
{
    entry->installEventFilter(this);
}

void SendHistory::set_entries(const QStringList& entries)
{
    _entries.clear();
    // Long texts are dropped before counting, so they take none of the max_entries places.
    for (const QString& text : entries) {
        if (text.size() <= max_text_length)
            _entries.append(text);
    }
    if (_entries.size() > max_entries)
        _entries.remove(0, _entries.size() - max_entries);
    _at = _entries.size();
    _draft.clear();
}

void SendHistory::record(const QString& text)
{
    if (text.size() <= max_text_length && (_entries.isEmpty() || _entries.last() != text))
        _entries.append(text);
    if (_entries.size() > max_entries)
        _entries.removeFirst();
    _at = _entries.size();
    _draft.clear();
}

bool SendHistory::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _entry || event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Some platforms set the keypad flag on ordinary arrow keys, so it is ignored; Shift+Up and
    // the like pass through.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    if (key->key() == Qt::Key_Up) {
        _step(+1);
        return true;
    }
    if (key->key() == Qt::Key_Down) {
        _step(-1);
        return true;
    }
    return false;
}

void SendHistory::_step(int direction)
{
    if (_at == _entries.size()) {
        _draft = _entry->text();
        // The entry keeps what was sent, so the first Up would show the same text again: it
        // goes on to the one before.
        if (direction > 0 && !_entries.isEmpty() && _draft == _entries.last() && _at > 1)
            --_at;
    }
    const qsizetype target = _at - direction;
    if (target < 0 || target > _entries.size())
        return;
    _at = target;
    _show(_at == _entries.size() ? _draft : _entries[_at]);
}

void SendHistory::_show(const QString& text)
{
    _entry->setText(text);
    _entry->end(false);
}
