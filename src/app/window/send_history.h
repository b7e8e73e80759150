#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class SendEntry;

// What the user sent in this run, recalled in the send entry with Up and Down as a shell does:
// Up steps to older texts, newest first; Down steps back toward the text the user was typing,
// which comes back unchanged past the newest entry. Sending a recalled text, edited or not, adds
// it as the newest entry; the same text twice in a row is kept once. It keeps the newest
// max_entries texts of at most max_text_length characters each: a longer send is not recalled.
// UI thread only; it watches the entry's keys through an event filter.
class SendHistory : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype max_entries = 200;
    static constexpr qsizetype max_text_length = 64 * 1024;

    explicit SendHistory(SendEntry* entry);

    // Starts again from these texts (oldest first), as kept from an earlier run.
    void set_entries(const QStringList& entries);
    // The text of a send: becomes the newest entry, and stepping starts again from the newest.
    void record(const QString& text);
    const QStringList& entries() const { return _entries; } // oldest first

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _step(int direction); // +1 older, -1 newer
    void _show(const QString& text);

    SendEntry* _entry;
    QStringList _entries;
    qsizetype _at = 0; // the entry shown; _entries.size() is the text being typed
    QString _draft; // what was typed before stepping away from it
};
