#pragma once

#include <array>
#include <cstdint>

// How many cells of the log's fixed-pitch grid a character takes: 2 for East Asian wide and
// fullwidth characters and for emoji shown as pictures, 0 for combining marks and other
// characters that draw nothing of their own (they join the character before them), 1 for the
// rest, control characters included. The store counts columns with it and the painter places
// glyphs with it, so the two always agree; a glyph drawn wider than its cells is squeezed into
// them. Tabs are the store's business (they reach the next tab stop).
int cell_width(char32_t code);

// cell_width of the 16-bit range, two bits a character, for the loops that count many characters.
extern const std::array<std::uint8_t, 0x10000 / 4> basic_plane_cell_widths;
inline int basic_plane_cell_width(char32_t code)
{
    return (basic_plane_cell_widths[code / 4] >> (code % 4 * 2)) & 3;
}
