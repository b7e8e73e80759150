#pragma once

#include <QString>

#include <string>
#include <string_view>

// Text crosses between the window and the core here: the core keeps UTF-8 in std::string, Qt
// keeps UTF-16. Bytes that are not UTF-8 become U+FFFD on the way in.
inline QString from_utf8(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string to_utf8(const QString& text)
{
    return text.toStdString();
}
