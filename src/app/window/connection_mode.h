#pragma once

#include <QString>

#include <optional>

// The transport the window connects with.
enum class ConnectionMode { serial, tcp };

// The mode as the window keeps it. The mode buttons name two, "Serial" and "TCP/IP", but the
// settings file may hold any text: only "Serial" picks the serial line, and every other text
// works as "TCP/IP" does. Such a text is kept as it came, so the file gets it back, and neither
// button claims it.
class ModeChoice {
public:
    ModeChoice() = default;
    explicit ModeChoice(ConnectionMode mode) : _mode(mode) {}

    static ModeChoice from_text(const QString& text)
    {
        if (text == QLatin1String("Serial"))
            return ModeChoice(ConnectionMode::serial);
        ModeChoice choice(ConnectionMode::tcp);
        if (text != QLatin1String("TCP/IP"))
            choice._unlisted = text;
        return choice;
    }

    ConnectionMode mode() const { return _mode; }
    // The button of this mode shows as chosen.
    bool names(ConnectionMode mode) const { return !_unlisted && _mode == mode; }
    QString text() const
    {
        if (_unlisted)
            return *_unlisted;
        return _mode == ConnectionMode::serial ? QStringLiteral("Serial")
                                               : QStringLiteral("TCP/IP");
    }

private:
    ConnectionMode _mode = ConnectionMode::serial;
    std::optional<QString> _unlisted; // a text neither button names, as it came
};
