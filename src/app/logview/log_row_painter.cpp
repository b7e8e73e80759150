#include "app/logview/log_row_painter.h"

#include "app/qt_text/utf8_qstring.h"
#include "core/text/cell_width.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

namespace {

// Printable ASCII: the fixed-pitch font draws each of them one cell wide.
bool is_printable_ascii(const std::string& utf8)
{
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

// ---- The ASCII glyphs ----------------------------------------------------------------------

// Shaping printable ASCII in a fixed-pitch font gives each character its own glyph and
// advance, whatever stands beside it; drawing those glyphs at those advances draws what drawText
// draws, without shaping the run each time it is painted. Made once per font, and only kept when
// a sample drawn both ways, ligature and kerning pairs included, comes out the same.
void AsciiGlyphs::prepare(const QFont& font, const QPaintDevice* device)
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

bool AsciiGlyphs::draw(QPainter& painter, const std::string& text, QPointF at) const
{
    // Only where the glyphs were found: same resolution, no scaling.
    const QPaintDevice* device = painter.device();
    if (_glyphs.empty() || device->devicePixelRatio() != 1 || device->logicalDpiX() != _dpi.width()
        || device->logicalDpiY() != _dpi.height()
        || painter.transform().type() > QTransform::TxTranslate)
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
    QGlyphRun run;
    run.setRawFont(_raw_font);
    run.setRawData(glyphs.constData(), positions.constData(), static_cast<int>(glyphs.size()));
    painter.drawGlyphRun(at, run);
    return true;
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
    _advances.clear();
    _ascii.prepare(font, device);
    _row_height = std::max(1, QFontMetrics(font).lineSpacing());
    _ascent = QFontMetrics(font).ascent();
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

qreal LogRowPainter::_advance(const QString& cluster, char32_t code)
{
    if (cluster.size() > 2) // a character with marks on it: measured each time, being rare
        return QFontMetricsF(_font).horizontalAdvance(cluster);
    auto known = _advances.constFind(code);
    if (known == _advances.constEnd())
        known = _advances.insert(code, QFontMetricsF(_font).horizontalAdvance(cluster));
    return *known;
}

// Draws a run cell by cell. Characters whose glyph fills its cells exactly are drawn together;
// any other is centred in its cells, or squeezed into them when its glyph is wider (a fallback
// font's, a replacement character's), and a wide character that starts in the row's last cell
// is squeezed into that cell. Nothing is ever drawn past the cells the store counted.
void LogRowPainter::_paint_run(
    QPainter& painter, const LogCellRun& run, std::uint64_t first, std::uint64_t last, int y)
{
    painter.setPen(tag_colour(run.tag));
    const qreal baseline = y + _ascent;
    const auto x_of = [&](std::uint64_t cell) { return x_of_cell(cell - first); };
    if (is_printable_ascii(run.text)) {
        if (!_ascii.draw(painter, run.text, QPointF(x_of(run.cell), baseline)))
            painter.drawText(QPointF(x_of(run.cell), baseline), from_utf8(run.text));
        return;
    }
    const QString text = from_utf8(run.text);
    QString batch;
    std::uint64_t batch_cell = run.cell;
    const auto flush = [&] {
        if (!batch.isEmpty())
            painter.drawText(QPointF(x_of(batch_cell), baseline), batch);
        batch.clear();
    };
    std::uint64_t cell = run.cell;
    for (qsizetype i = 0; i < text.size();) {
        // A character and the zero-width ones that ride on it.
        const char32_t code = QChar::isHighSurrogate(text[i].unicode()) && i + 1 < text.size()
            ? QChar::surrogateToUcs4(text[i], text[i + 1])
            : text[i].unicode();
        qsizetype end = i + (code > 0xFFFF ? 2 : 1);
        while (end < text.size()) {
            const char32_t next =
                QChar::isHighSurrogate(text[end].unicode()) && end + 1 < text.size()
                ? QChar::surrogateToUcs4(text[end], text[end + 1])
                : text[end].unicode();
            if (cell_width(next) != 0)
                break;
            end += next > 0xFFFF ? 2 : 1;
        }
        const QString cluster = text.mid(i, end - i);
        const auto width = static_cast<std::uint64_t>(cell_width(code));
        const std::uint64_t cells =
            std::max<std::uint64_t>(1, std::min(width, last - std::min(last, cell)));
        const qreal box = static_cast<qreal>(cells) * _cell_width;
        const qreal advance = _advance(cluster, code);
        if (width == cells && std::abs(advance - box) < 0.01) {
            if (batch.isEmpty())
                batch_cell = cell;
            batch += cluster;
        } else {
            flush();
            if (advance > box) {
                painter.save();
                painter.translate(x_of(cell), baseline);
                painter.scale(box / advance, 1);
                painter.drawText(QPointF(0, 0), cluster);
                painter.restore();
            } else {
                painter.drawText(QPointF(x_of(cell) + (box - advance) / 2, baseline), cluster);
            }
        }
        cell += width;
        i = end;
    }
    flush();
}
