#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <optional>

// Baud rates by number (termios2 with BOTHER), for the rates that have no termios constant. The
// kernel's termios2 header clashes with <termios.h>, so these live in a file of their own.

// Asks the driver for this rate both ways; on refusal the platform's text.
Result<void> set_line_baud_rate(int fd, std::uint32_t baud_rate);

// The output rate the driver reports for the line, whatever way it was set.
std::optional<std::uint32_t> line_baud_rate(int fd);
