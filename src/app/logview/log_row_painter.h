#pragma once

#include "app/logview/control_pictures.h"
#include "core/log/log_store.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointF>
#include <QRawFont>
#include <QSize>
#include <QString>
#include <QVarLengthArray>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPainter;
class QPaintDevice;
struct RowBatch;

// How the log font draws one character: its advance, and its glyph where it is drawn alone.
struct CharDrawing {
    qreal advance = 0; // its drawn width
    quint32 glyph = 0; // its glyph in the log font; 0 where it is shaped with its neighbours
    bool left_to_right = false; // a strong left-to-right character, which ends any reordering
};

// The log font's glyphs, each with its advance, to draw characters without shaping them each
// time they are painted. Printable ASCII is found once per font and resolution, and kept only
// where drawing those glyphs at those advances gives the very pixels shaping gives. With it, any
// other character the log font has is drawn alone as well when shaping gives it no other form
// beside its neighbours: a letter of the Latin, Greek or Cyrillic script, or a symbol, digit or
// punctuation mark read left to right. Right-to-left characters, other scripts and characters
// from fallback fonts are left to shaping.
class LogGlyphs {
public:
    // For font at device's resolution; nothing to do when they are the ones it was made for.
    void prepare(const QFont& font, const QPaintDevice* device);
    // How code is drawn alone, or nothing where it is left to shaping.
    std::optional<CharDrawing> alone(char32_t code) const;
    // Whether glyphs drawn on painter draw what drawText draws: some were kept, and the painter's
    // device and transform are those they were made for.
    bool fit(const QPainter& painter) const;
    // Draws text, printable ASCII alone, with its baseline starting at `at`. False, drawing
    // nothing, where the glyphs do not fit the painter.
    bool draw(QPainter& painter, const std::string& text, QPointF at) const;
    // Draws glyphs from alone() at positions, relative to the baseline point `at`.
    void draw(QPainter& painter, const QVarLengthArray<quint32, 256>& glyphs,
        const QVarLengthArray<QPointF, 256>& positions, QPointF at) const;

private:
    QRawFont _raw_font; // the font the glyphs belong to
    std::vector<quint32> _glyphs; // by character - 0x20
    std::vector<qreal> _advances;
    QSize _dpi; // the resolution they were made for
    QString _key; // the font and resolution they were made for
};

// The cells of one line to fill behind its text: the stretches marked (a search's matches) and
// the selection, in the line's cells. A selected line feed counts one cell past the line's text.
struct LineMarks {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marked;
    std::uint64_t selected_from = 0;
    std::uint64_t selected_to = 0;
};

// Paints the rows of the log: the text of a row in its cells, over its marks and its selection.
// It keeps the log font's cell size and what it found out about drawing the font's glyphs, both
// made again when the view's font or resolution changes (set_font). UI thread only.
class LogRowPainter {
public:
    // Around the text, as Qt's text views keep.
    static constexpr int text_margin = 4;
    static QColor tag_colour(LogTag tag);

    // The font the rows are painted in, at the resolution of the device they are painted on.
    void set_font(const QFont& font, const QPaintDevice* device);
    qreal pixels_per_cell() const { return _cell_width; }
    int row_height() const { return _row_height; }
    // Where a cell of a row starts, in viewport pixels.
    qreal x_of_cell(std::uint64_t cell) const
    {
        return text_margin + static_cast<qreal>(cell) * _cell_width;
    }

    // One row, the cells [first, last) of a line, at y: the marks, then the selection in
    // highlight, then the text runs. `ends_line` on the line's last row, where a selected line
    // feed shows as one cell more.
    void paint_row(QPainter& painter, const std::vector<LogCellRun>& runs, const LineMarks& marks,
        std::uint64_t first, std::uint64_t last, bool ends_line, int y, const QColor& highlight);
    // UTF-16 units of text handed to the painter so far, for tests to see that a row costs its
    // cells and not what rides on them.
    std::uint64_t units_drawn() const { return _units_drawn; }

private:
    void _paint_run(
        QPainter& painter, const LogCellRun& run, std::uint64_t first, std::uint64_t last, int y);
    CharDrawing _drawing(char32_t code);
    void _draw_in_box(QPainter& painter, const QString& text, qreal advance, qreal box, qreal left,
        qreal baseline);
    void _draw_batch(QPainter& painter, const RowBatch& batch, std::uint64_t first, qreal baseline);
    void _draw_cluster(
        QPainter& painter, const QString& cluster, qreal box, qreal left, qreal baseline);

    QFont _font;
    LogGlyphs _glyphs;
    ControlPictures _control_pictures;
    bool _blank_fills_cell = false; // a blank drawn in the log font is one cell wide
    QHash<char32_t, CharDrawing> _drawings; // of characters other than printable ASCII
    qreal _cell_width = 1;
    int _row_height = 1;
    int _ascent = 0;
    std::uint64_t _units_drawn = 0;
};
