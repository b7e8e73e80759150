#pragma once

#include <QColor>

class QApplication;

// The program's look: a dark appearance with a blue accent. Set it before any window exists.
void apply_dark_theme(QApplication& app);

// The dim colour the log draws symbols in, for characters that have no glyph of their own (the
// control characters): quieter than any traffic colour, yet 6.3:1 against the log's background,
// enough for the small type of the symbols.
QColor log_symbol_colour();
