#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QString>

#include <array>

class QPainter;
class QPaintDevice;

// The symbols the log draws for the C0 control characters (U+0000 to U+001F), which the log
// font would draw as missing-glyph boxes or not at all: each character's abbreviation ("NUL",
// "ESC"), its letters set diagonally in small type within one cell, as the Unicode control
// pictures U+2400 to U+241F show them. Few fonts carry those pictures, so they are drawn here, once
// per font, resolution and colour, into small images that each row copies from then on. The log
// keeps the characters themselves; only the screen shows the symbols. UI thread only.
class ControlPictures {
public:
    static constexpr bool is_pictured(char32_t code) { return code < 0x20; }
    // "NUL" for U+0000 and so on to "US" for U+001F, as the control pictures name them.
    static QString abbreviation(char32_t code);

    // For cells of `cell_width` pixels and rows of `row_height` in font at device's resolution,
    // in colour; nothing to do when they are the ones the images were made for.
    void prepare(const QFont& font, const QPaintDevice* device, qreal cell_width, int row_height,
        const QColor& colour);
    // Draws code's symbol (is_pictured) in the cell whose top left corner is at `at`.
    void draw(QPainter& painter, char32_t code, QPointF at) const;

private:
    std::array<QImage, 0x20> _images;
    QString _key; // the font, resolution, cell and colour they were made for
};
