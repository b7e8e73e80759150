#pragma once

#include "app/logview/log_view.h"

#include <QStringList>
#include <QTest>

#include <cstddef>
#include <cstdint>

// Every line of the store starts where the view's text says it does.
inline void check_lines_match_text(const LogView& view)
{
    const QStringList lines = view.text().split(QLatin1Char('\n'));
    const LogStore& store = view.store();
    QCOMPARE(store.line_count(), std::size_t(lines.size()));
    std::uint64_t at = 0;
    for (std::size_t line = 0; line < store.line_count(); ++line) {
        QCOMPARE(store.line_start(line), at);
        QCOMPARE(store.line_chars(line), std::uint64_t(lines[qsizetype(line)].size()));
        at += store.line_chars(line) + 1;
    }
}
