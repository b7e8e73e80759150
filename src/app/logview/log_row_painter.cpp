#include "app/logview/log_row_painter.h"

#include "app/qt_text/utf8_qstring.h"
#include "app/theme/theme.h"
#include "core/text/cell_width.h"
#include "core/text/utf8.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

namespace {

// A character with the zero-width characters that ride on it is drawn with at most this many
// UTF-16 units of them. A few marks stacked on a letter are drawn as they come; past these, more
// marks only pile ink above and below the row, while shaping them costs their number each paint.
constexpr qsizetype cluster_units_drawn = 32;

// One character of the store's UTF-8, which is valid: its code point, its bytes and its UTF-16
// units. A sequence cut short by the end of the text keeps within it.
struct Utf8Char {
    char32_t code;
    std::size_t bytes;
    qsizetype units;
};

Utf8Char utf8_char_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const std::size_t bytes = std::min(utf8_sequence_bytes(lead), text.size() - at);
    const char32_t code =
        utf8_code_point(std::span(reinterpret_cast<const std::uint8_t*>(text.data() + at), bytes));
    return {code, bytes, code > 0xFFFF ? 2 : 1};
}

void append_utf16(QString& text, char32_t code)
{
    if (QChar::requiresSurrogates(code)) {
        text += QChar(QChar::highSurrogate(code));
        text += QChar(QChar::lowSurrogate(code));
    } else {
        text += QChar(static_cast<char16_t>(code));
    }
}

// Printable ASCII: the fixed-pitch font draws each of them one cell wide.
bool is_printable_ascii(const std::string& utf8)
{
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

// Characters drawn together along a row, each filling its cells: their text, and each one's cell,
// where its units start in the text, and how the log font draws it. Blanks stand in the text
// for cells drawn on their own, and are not drawn.
struct RowBatch {
    struct Char {
        std::uint64_t cell;
        qsizetype unit;
        CharDrawing drawing;
        bool blank;
    };
    QString text;
    std::vector<Char> chars;

    void add(std::uint64_t cell, char32_t code, const CharDrawing& drawing, bool blank = false)
    {
        chars.push_back({cell, text.size(), drawing, blank});
        append_utf16(text, code);
    }
    void clear()
    {
        text.clear();
        chars.clear();
    }
};

// ---- The glyphs ----------------------------------------------------------------------------

// Shaping printable ASCII in a fixed-pitch font gives each character its own glyph and
// advance, whatever stands beside it; drawing those glyphs at those advances draws what drawText
// draws, without shaping the run each time it is painted. Made once per font, and only kept when
// a sample drawn both ways, ligature and kerning pairs included, comes out the same.
void LogGlyphs::prepare(const QFont& font, const QPaintDevice* device)
{
    const QString key = QStringLiteral("%1 %2 %3")
                            .arg(font.key())
                            .arg(device->logicalDpiX())
                            .arg(device->logicalDpiY());
    if (_key == key)
        return;
    _key = key;
    _glyphs.clear();
    _advances.clear();

    // The sample is drawn at the device's resolution, as the rows are.
    QString ascii;
    for (char c = 0x20; c < 0x7F; ++c)
        ascii += QLatin1Char(c);
    const std::string sample = ascii.toStdString() + " fi fl ffi ff -> => == != <= >= :: ... www"
        + " && || ++ -- << >> /* */ // <!-- ~> |> <| #{ AV To Wa Ty LT VA 1/2 ;; "
        + ascii.toStdString();
    const QFontMetrics metrics(font, device);
    QImage shaped(metrics.horizontalAdvance(QString::fromStdString(sample)) + 16,
        metrics.height() + 8, QImage::Format_RGB32);
    constexpr double metres_per_inch = 0.0254;
    shaped.setDotsPerMeterX(qRound(device->logicalDpiX() / metres_per_inch));
    shaped.setDotsPerMeterY(qRound(device->logicalDpiY() / metres_per_inch));
    shaped.fill(Qt::black);
    QImage direct = shaped;

    QTextLayout layout(ascii, font, &shaped);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs[0].glyphIndexes().size() != ascii.size())
        return;
    const QList<quint32> glyphs = runs[0].glyphIndexes();
    const QList<QPointF> positions = runs[0].positions();
    std::vector<quint32> ascii_glyphs(glyphs.begin(), glyphs.end());
    std::vector<qreal> advances;
    for (qsizetype i = 0; i + 1 < positions.size(); ++i)
        advances.push_back(positions[i + 1].x() - positions[i].x());
    advances.push_back(layout.lineAt(0).naturalTextWidth() - positions.back().x());

    const QPointF at(3.3, metrics.ascent() + 2);
    {
        QPainter painter(&shaped);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(at, QString::fromStdString(sample));
    }
    _raw_font = runs[0].rawFont();
    _dpi = QSize(shaped.logicalDpiX(), shaped.logicalDpiY());
    _glyphs = std::move(ascii_glyphs);
    _advances = std::move(advances);
    {
        QPainter painter(&direct);
        painter.setFont(font);
        painter.setPen(Qt::white);
        draw(painter, sample, at);
    }
    if (direct != shaped) {
        _glyphs.clear();
        _advances.clear();
    }
}

std::optional<CharDrawing> LogGlyphs::alone(char32_t code) const
{
    if (_glyphs.empty())
        return std::nullopt;
    if (code >= 0x20 && code < 0x7F) {
        const auto index = static_cast<std::size_t>(code - 0x20);
        return CharDrawing{_advances[index], _glyphs[index], QChar::direction(code) == QChar::DirL};
    }
    // Scripts the log font gives no other form beside their neighbours, and the directions
    // that stay in place among left-to-right text.
    constexpr QChar::Script scripts[] = {
        QChar::Script_Common, QChar::Script_Latin, QChar::Script_Greek, QChar::Script_Cyrillic};
    constexpr QChar::Direction directions[] = {QChar::DirL, QChar::DirEN, QChar::DirES,
        QChar::DirET, QChar::DirCS, QChar::DirWS, QChar::DirON};
    const QChar::Direction direction = QChar::direction(code);
    if (std::ranges::find(scripts, QChar::script(code)) == std::end(scripts)
        || std::ranges::find(directions, direction) == std::end(directions))
        return std::nullopt;
    QString character;
    append_utf16(character, code);
    const QList<quint32> glyphs = _raw_font.glyphIndexesForString(character);
    if (glyphs.size() != 1 || glyphs[0] == 0)
        return std::nullopt;
    const QList<QPointF> advances = _raw_font.advancesForGlyphIndexes(glyphs);
    if (advances.size() != 1)
        return std::nullopt;
    return CharDrawing{advances[0].x(), glyphs[0], direction == QChar::DirL};
}

bool LogGlyphs::fit(const QPainter& painter) const
{
    // Only where the glyphs were found: same resolution, no scaling.
    const QPaintDevice* device = painter.device();
    return !_glyphs.empty() && device->devicePixelRatio() == 1
        && device->logicalDpiX() == _dpi.width() && device->logicalDpiY() == _dpi.height()
        && painter.transform().type() <= QTransform::TxTranslate;
}

bool LogGlyphs::draw(QPainter& painter, const std::string& text, QPointF at) const
{
    if (!fit(painter))
        return false;
    QVarLengthArray<quint32, 256> glyphs;
    QVarLengthArray<QPointF, 256> positions;
    qreal x = 0;
    for (const char c : text) {
        const auto index = static_cast<std::size_t>(c - 0x20);
        glyphs.append(_glyphs[index]);
        positions.append(QPointF(x, 0));
        x += _advances[index];
    }
    draw(painter, glyphs, positions, at);
    return true;
}

void LogGlyphs::draw(QPainter& painter, const QVarLengthArray<quint32, 256>& glyphs,
    const QVarLengthArray<QPointF, 256>& positions, QPointF at) const
{
    if (glyphs.isEmpty())
        return;
    QGlyphRun run;
    run.setRawFont(_raw_font);
    run.setRawData(glyphs.constData(), positions.constData(), static_cast<int>(glyphs.size()));
    painter.drawGlyphRun(at, run);
}

// ---- The rows ------------------------------------------------------------------------------

QColor LogRowPainter::tag_colour(LogTag tag)
{
    switch (tag) {
    case LogTag::rx:
        return QColor("#00FF00");
    case LogTag::tx:
        return QColor("#00BFFF");
    case LogTag::info:
        return QColor("#FFA500");
    case LogTag::timestamp:
        return QColor("#888888");
    }
    return QColor("#FFA500");
}

void LogRowPainter::set_font(const QFont& font, const QPaintDevice* device)
{
    _font = font;
    const QFontMetricsF metrics(font);
    _cell_width = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('0')));
    _drawings.clear();
    _glyphs.prepare(font, device);
    _row_height = std::max(1, QFontMetrics(font).lineSpacing());
    _ascent = QFontMetrics(font).ascent();
    _blank_fills_cell = std::abs(metrics.horizontalAdvance(QLatin1Char(' ')) - _cell_width) < 0.01;
    _control_pictures.prepare(font, device, _cell_width, _row_height, log_symbol_colour());
}

void LogRowPainter::paint_row(QPainter& painter, const std::vector<LogCellRun>& runs,
    const LineMarks& marks, std::uint64_t first, std::uint64_t last, bool ends_line, int y,
    const QColor& highlight)
{
    const QColor mark_colour(255, 200, 0, 110); // amber, the text still readable through it
    for (const auto& [mark_from, mark_to] : marks.marked) {
        const std::uint64_t from = std::max(mark_from, first);
        const std::uint64_t to = std::min(mark_to, last);
        if (from < to)
            painter.fillRect(QRectF(x_of_cell(from - first), y,
                                 static_cast<qreal>(to - from) * _cell_width, _row_height),
                mark_colour);
    }
    const std::uint64_t lit_from = std::max(marks.selected_from, first);
    const std::uint64_t lit_to = std::min(marks.selected_to, ends_line ? last + 1 : last);
    if (lit_from < lit_to)
        painter.fillRect(QRectF(x_of_cell(lit_from - first), y,
                             static_cast<qreal>(lit_to - lit_from) * _cell_width, _row_height),
            highlight);
    for (const LogCellRun& run : runs)
        _paint_run(painter, run, first, last, y);
}

CharDrawing LogRowPainter::_drawing(char32_t code)
{
    if (code >= 0x20 && code < 0x7F) {
        if (const std::optional<CharDrawing> ascii = _glyphs.alone(code))
            return *ascii;
    }
    auto known = _drawings.constFind(code);
    if (known == _drawings.constEnd()) {
        std::optional<CharDrawing> drawing = _glyphs.alone(code);
        if (!drawing) {
            QString character;
            append_utf16(character, code);
            drawing = CharDrawing{QFontMetricsF(_font).horizontalAdvance(character), 0,
                QChar::direction(code) == QChar::DirL};
        }
        known = _drawings.insert(code, *drawing);
    }
    return *known;
}

// Draws text whose drawn width is `advance` in the box of `box` pixels whose left edge is at
// `left`: centred in it, or squeezed into it when wider.
void LogRowPainter::_draw_in_box(
    QPainter& painter, const QString& text, qreal advance, qreal box, qreal left, qreal baseline)
{
    _units_drawn += static_cast<std::uint64_t>(text.size());
    if (advance > box) {
        painter.save();
        painter.translate(left, baseline);
        painter.scale(box / advance, 1);
        painter.drawText(QPointF(0, 0), text);
        painter.restore();
    } else {
        painter.drawText(QPointF(left + (box - advance) / 2, baseline), text);
    }
}

// A character with marks on it, shaped once: its width and its glyphs come from one layout, drawn
// as _draw_in_box draws.
void LogRowPainter::_draw_cluster(
    QPainter& painter, const QString& cluster, qreal box, qreal left, qreal baseline)
{
    QTextLayout layout(cluster, _font, painter.device());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid())
        return;
    _units_drawn += static_cast<std::uint64_t>(cluster.size());
    const qreal advance = line.naturalTextWidth();
    if (advance > box) {
        painter.save();
        painter.translate(left, baseline);
        painter.scale(box / advance, 1);
        layout.draw(&painter, QPointF(0, -line.ascent()));
        painter.restore();
    } else {
        layout.draw(&painter, QPointF(left + (box - advance) / 2, baseline - line.ascent()));
    }
}

// Draws a run cell by cell. Characters whose glyph fills its cells exactly are drawn together;
// any other is centred in its cells, or squeezed into them when its glyph is wider (a fallback
// font's), and a wide character that starts in the row's last cell is squeezed into that cell.
// A control character below U+0020 is drawn as its symbol (ControlPictures) in the dim colour.
// Those drawn on their own leave blanks of their cells among the others, which are still drawn
// together: a row of random bytes costs a few calls of the painter, not one per character.
// Nothing is ever drawn past the cells the store counted.
//
// A character and the zero-width characters that follow it are drawn as one, and only their
// first cluster_units_drawn UTF-16 units: the character and its first marks. The zero-width
// characters past those are stepped over in the run's UTF-8, neither converted nor drawn; the
// log keeps them whole for copy, find and save. A row therefore costs its cells, not what rides
// on them, whatever a peer sends.
void LogRowPainter::_paint_run(
    QPainter& painter, const LogCellRun& run, std::uint64_t first, std::uint64_t last, int y)
{
    painter.setPen(tag_colour(run.tag));
    const qreal baseline = y + _ascent;
    const auto x_of = [&](std::uint64_t cell) { return x_of_cell(cell - first); };
    if (is_printable_ascii(run.text)) {
        _units_drawn += run.text.size();
        if (!_glyphs.draw(painter, run.text, QPointF(x_of(run.cell), baseline)))
            painter.drawText(QPointF(x_of(run.cell), baseline), from_utf8(run.text));
        return;
    }
    const std::string_view text = run.text;
    RowBatch batch;
    const auto flush = [&] {
        _units_drawn += static_cast<std::uint64_t>(batch.text.size());
        _draw_batch(painter, batch, first, baseline);
        batch.clear();
    };
    // The batch goes on past a character drawn on its own with blanks where it is, when a blank
    // fills a cell as the font draws it (a fixed-pitch font's does).
    const auto hold_cells = [&](std::uint64_t cell, std::uint64_t cells) {
        if (!_blank_fills_cell) {
            flush();
            return;
        }
        const CharDrawing blank = _drawing(U' ');
        for (std::uint64_t i = 0; i < cells; ++i)
            batch.add(cell + i, U' ', blank, true);
    };
    std::uint64_t cell = run.cell;
    for (std::size_t at = 0; at < text.size() && cell < last;) {
        const Utf8Char base = utf8_char_at(text, at);
        const auto width = static_cast<std::uint64_t>(cell_width(base.code));
        const std::uint64_t cells = std::max<std::uint64_t>(1, std::min(width, last - cell));
        // A character and the zero-width ones that ride on it; those past the first units are
        // only stepped over.
        std::size_t drawn_end = at + base.bytes;
        qsizetype units = base.units;
        std::size_t end = drawn_end;
        char32_t last_mark =
            ~char32_t{0}; // marks come in long runs of the same one: looked up once
        while (end < text.size()) {
            const Utf8Char mark = utf8_char_at(text, end);
            if (mark.code != last_mark && cell_width(mark.code) != 0)
                break;
            last_mark = mark.code;
            if (drawn_end == end && units + mark.units <= cluster_units_drawn) {
                drawn_end += mark.bytes;
                units += mark.units;
            }
            end += mark.bytes;
        }
        const qreal box = static_cast<qreal>(cells) * _cell_width;
        const std::uint64_t held = width == 0 ? 0 : cells;
        if (drawn_end > at + base.bytes) {
            hold_cells(cell, held);
            _draw_cluster(
                painter, from_utf8(text.substr(at, drawn_end - at)), box, x_of(cell), baseline);
        } else if (ControlPictures::is_pictured(base.code)) {
            hold_cells(cell, held);
            ++_units_drawn;
            _control_pictures.draw(painter, base.code, QPointF(x_of(cell), y));
        } else {
            const CharDrawing drawing = _drawing(base.code);
            if (width == cells && std::abs(drawing.advance - box) < 0.01) {
                batch.add(cell, base.code, drawing);
            } else {
                hold_cells(cell, held);
                QString character;
                append_utf16(character, base.code);
                _draw_in_box(painter, character, drawing.advance, box, x_of(cell), baseline);
            }
        }
        cell += width;
        at = end;
    }
    flush();
}

// Draws a batch. Where the glyphs fit the painter, each stretch between two left-to-right
// characters drawn alone that holds a character left to shaping is shaped as one text: a strong
// left-to-right character ends any reordering, so bidirectional reordering and shaping treat the
// stretch as they would within the whole batch. Every other character is its glyph in its cells.
// Without the glyphs, the batch is shaped whole.
void LogRowPainter::_draw_batch(
    QPainter& painter, const RowBatch& batch, std::uint64_t first, qreal baseline)
{
    if (batch.chars.empty())
        return;
    const QPointF start(x_of_cell(batch.chars.front().cell - first), baseline);
    if (!_glyphs.fit(painter)) {
        painter.drawText(start, batch.text);
        return;
    }
    QVarLengthArray<quint32, 256> glyphs;
    QVarLengthArray<QPointF, 256> positions;
    std::size_t stretch = 0; // where the stretch since the last left-to-right character begins
    bool shaped = false; // it holds a character left to shaping
    const auto end_stretch = [&](std::size_t end) {
        if (shaped) {
            const RowBatch::Char& from = batch.chars[stretch];
            const qsizetype units =
                (end < batch.chars.size() ? batch.chars[end].unit : batch.text.size()) - from.unit;
            painter.drawText(
                QPointF(x_of_cell(from.cell - first), baseline), batch.text.mid(from.unit, units));
        } else {
            for (std::size_t i = stretch; i < end; ++i) {
                const RowBatch::Char& character = batch.chars[i];
                if (!character.blank) {
                    glyphs.append(character.drawing.glyph);
                    positions.append(QPointF(x_of_cell(character.cell - first) - start.x(), 0));
                }
            }
        }
        stretch = end;
        shaped = false;
    };
    for (std::size_t i = 0; i < batch.chars.size(); ++i) {
        const CharDrawing& drawing = batch.chars[i].drawing;
        if (drawing.glyph == 0) {
            shaped = true;
        } else if (drawing.left_to_right) {
            end_stretch(i);
            end_stretch(i + 1); // the character alone, drawn as its glyph
        }
    }
    end_stretch(batch.chars.size());
    _glyphs.draw(painter, glyphs, positions, start);
}
