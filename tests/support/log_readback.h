#pragma once

#include "core/log/log_store.h"
#include "core/text/hex_digits.h"

#include <cstddef>
#include <cstdint>

// Reads the received bytes back out of the log's hexadecimal rx runs and checks them, in order,
// against expected(position). Gives how many matched before the first difference, at most total.
template <typename Expected>
std::size_t rx_hex_bytes_matching(const LogStore& store, std::size_t total, Expected expected)
{
    std::size_t next = 0;
    for (std::size_t line = 0; line < store.line_count(); ++line) {
        for (const LogRun& run : store.line_runs(line)) {
            if (run.tag != LogTag::rx)
                continue;
            for (std::size_t i = 0; i + 1 < run.text.size(); i += 3) {
                const auto byte =
                    static_cast<std::uint8_t>(hex_digit_value(run.text[i]).value_or(0) << 4
                        | hex_digit_value(run.text[i + 1]).value_or(0));
                if (next >= total || byte != expected(next))
                    return next;
                ++next;
            }
        }
    }
    return next;
}
