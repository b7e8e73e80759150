#include "app/logview/log_view.h"

#include "app/logview/log_view_accessible.h"
#include "core/text/cell_width.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVarLengthArray>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int log_font_points = 13;
constexpr int text_margin = 4; // around the text, as Qt's text views keep
constexpr std::chrono::milliseconds paint_interval{16};
constexpr std::chrono::milliseconds quiet_spell{2 * paint_interval}; // no repaint asked meanwhile
constexpr qint64 word_window = 4096; // UTF-16 units either side of the caret a word may reach

QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The scroll bar counts at most this many steps; a log with more rows scales onto them.
constexpr std::uint64_t bar_steps = std::uint64_t{1} << 30;

// Printable ASCII: the fixed-pitch font draws each of them one cell wide.
bool is_printable_ascii(const std::string& utf8)
{
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

enum class KeyCommand {
    none,
    copy,
    select_all,
    cut,
    paste,
    undo,
    redo,
    delete_word_back,
    delete_word_forward
};

// The command a key stands for on this platform. Cut and Paste come before the plain keys: they
// include Shift+Delete and Shift+Insert. Ctrl+Y redoes everywhere, as users of other systems
// expect.
KeyCommand command_of(const QKeyEvent* key)
{
    if (key->matches(QKeySequence::Copy))
        return KeyCommand::copy;
    if (key->matches(QKeySequence::SelectAll))
        return KeyCommand::select_all;
    if (key->matches(QKeySequence::Cut))
        return KeyCommand::cut;
    if (key->matches(QKeySequence::Paste))
        return KeyCommand::paste;
    if (key->matches(QKeySequence::Undo))
        return KeyCommand::undo;
    if (key->matches(QKeySequence::Redo)
        || (key->key() == Qt::Key_Y && key->modifiers() == Qt::ControlModifier))
        return KeyCommand::redo;
    if (key->matches(QKeySequence::DeleteStartOfWord))
        return KeyCommand::delete_word_back;
    if (key->matches(QKeySequence::DeleteEndOfWord))
        return KeyCommand::delete_word_forward;
    return KeyCommand::none;
}

int clamp_to_int(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

} // namespace

LogView::LogView(std::shared_ptr<LogStore> store, QWidget* parent)
    : QAbstractScrollArea(parent), _shared_store(std::move(store)), _store(*_shared_store),
      _bar(new LogScrollBar(this))
{
    setVerticalScrollBar(_bar);
    install_log_view_accessibility();
    setFont(log_font());
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent); // paintEvent fills all it is asked to paint
    _paint_timer.setSingleShot(true);
    connect(&_paint_timer, &QTimer::timeout, this, &LogView::_paint_changes);
    _lay_out();
}

QColor LogView::tag_colour(LogTag tag)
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

QFont LogView::log_font()
{
    if (QFontDatabase::hasFamily("Consolas"))
        return QFont("Consolas", log_font_points);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(log_font_points);
    return font;
}

// ---- Content -------------------------------------------------------------------------------

void LogView::appended()
{
    // The line that was open may have grown; lines after it are new.
    const std::size_t open_line = _rows_counted > 0 ? _rows_counted - 1 : 0;
    _rows.update(_store, open_line);
    _rows_counted = _store.line_count();
    _first_changed_row = std::min(_first_changed_row, _rows.first_row(_store, open_line));
    _update_scroll_range();
    _schedule_paint();
    emit text_appended();
}

void LogView::clear_log()
{
    _store.clear();
    _editor.forget();
    _rows.clear();
    _rows.update(_store, 0);
    _rows_counted = _store.line_count();
    _anchor = _caret = 0;
    _top_row = 0;
    _update_scroll_range();
    _whole_paint_due = true;
    viewport()->update();
    emit text_cleared();
}

void LogView::scroll_to_end()
{
    set_top_row(_last_top_row());
}

QString LogView::text() const
{
    return from_utf8(_store.text(0, _store.char_count()));
}

std::vector<LogRun> LogView::runs() const
{
    return _store.runs();
}

// ---- Layout --------------------------------------------------------------------------------

void LogView::_lay_out()
{
    const QFontMetricsF metrics(font());
    _cell_width = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('0')));
    _advances.clear();
    _prepare_ascii_glyphs();
    _row_height = std::max(1, QFontMetrics(font()).lineSpacing());
    _ascent = QFontMetrics(font()).ascent();
    const int usable = viewport()->width() - 2 * text_margin;
    const auto columns =
        static_cast<std::uint64_t>(std::max(1.0, std::floor(usable / _cell_width)));
    if (columns == _rows.columns() && _rows_counted == _store.line_count())
        return;
    _whole_paint_due = true;

    // The line at the top stays at the top, and a view at the end stays at the end.
    const bool at_end = _top_row == _last_top_row() && _top_row > 0;
    const std::size_t top_line = first_visible_line();
    const std::uint64_t rows_into = _top_row - _rows.first_row(_store, top_line);
    const std::uint64_t cells_into = rows_into * _rows.columns();
    _rows.set_columns(_store, columns);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    if (at_end) {
        scroll_to_end();
    } else {
        const std::uint64_t rows = _rows.rows(_store, top_line);
        set_top_row(_rows.first_row(_store, top_line) + std::min(cells_into / columns, rows - 1));
    }
}

int LogView::_visible_rows() const
{
    return std::max(1, viewport()->height() / _row_height);
}

std::uint64_t LogView::_last_top_row() const
{
    const std::uint64_t total = _rows.total_rows();
    const auto visible = static_cast<std::uint64_t>(_visible_rows());
    return total > visible ? total - visible : 0;
}

// The bar counts rows one for one while it can; past bar_steps rows each step stands for
// last / bar_steps rows, its end still the last row.
//
// The bar takes its new range and value at once. Now and then, it shows them with the view's next
// repaint, and only what changed; while traffic pours in, it repaints at each change, as Qt's bar
// does: holding it then made the feed take in a text flood in smaller, more frequent slices and
// take in less (a pseudo-terminal's text flood, 70-95 against 120-180 MB/s here).
void LogView::_update_scroll_range()
{
    const std::uint64_t last = _last_top_row();
    const std::uint64_t steps = std::min(last, bar_steps);
    _moving_bar = true;
    _bar->hold(_quiet());
    _bar->setRange(0, static_cast<int>(steps));
    _bar->setPageStep(last > bar_steps ? 1 : _visible_rows());
    _bar->setSingleStep(1);
    _bar->hold(false);
    _moving_bar = false;
    _top_row = std::min(_top_row, last);
    _show_top_row_on_bar();
}

void LogView::_show_top_row_on_bar()
{
    const std::uint64_t last = _last_top_row();
    const auto steps = static_cast<std::uint64_t>(_bar->maximum());
    const std::uint64_t value = last <= bar_steps ? _top_row
        : _top_row == last                        ? steps
                           : static_cast<std::uint64_t>(static_cast<long double>(_top_row)
                               / static_cast<long double>(last) * static_cast<long double>(steps));
    _moving_bar = true;
    _bar->hold(_quiet());
    _bar->setValue(static_cast<int>(std::min(value, steps)));
    _bar->hold(false);
    _moving_bar = false;
    _schedule_paint();
}

void LogView::set_top_row(std::uint64_t row)
{
    row = std::min(row, _last_top_row());
    if (row == _top_row && !_moving_bar)
        return _show_top_row_on_bar();
    _top_row = row;
    _show_top_row_on_bar();
    _schedule_paint();
}

// No repaint was asked for a while: changes come now and then, not pouring in.
bool LogView::_quiet() const
{
    return !_since_paint.isValid() || _since_paint.elapsed() >= quiet_spell.count();
}

// At most one repaint per screen refresh. While changes keep coming, each waits a refresh, so
// traffic pouring in keeps most of the time for itself; one after a quiet spell (a device's line
// now and then) is painted on the event loop's next turn, in the same wake-up that brought it.
void LogView::_schedule_paint()
{
    if (_paint_timer.isActive())
        return;
    _paint_timer.start(_quiet() ? std::chrono::milliseconds(0) : paint_interval);
}

// What is on screen moves by the rows the view scrolled, and only the rows that changed or came
// into sight are painted: a device's new line costs painting that line, not the whole view.
void LogView::_paint_changes()
{
    // After a quiet spell the rows are painted now, with the bar, in one pass and one flush:
    // no update request goes round the event loop first.
    const bool quiet = _quiet();
    _since_paint.start();
    _bar->show_changes();
    const auto visible = static_cast<std::uint64_t>(_visible_rows()) + 1;
    QRect changed = viewport()->rect();
    if (!_whole_paint_due && _top_row >= _painted_top_row
        && _top_row - _painted_top_row < visible) {
        const auto shift = static_cast<int>(_top_row - _painted_top_row) * _row_height;
        if (shift > 0)
            viewport()->scroll(0, -shift);
        const std::uint64_t end_row = std::min(_rows.total_rows(), _top_row + visible);
        changed = QRect();
        if (_first_changed_row < end_row) {
            const int y = _first_changed_row > _top_row
                ? static_cast<int>(_first_changed_row - _top_row) * _row_height
                : 0;
            const int bottom = static_cast<int>(end_row - _top_row) * _row_height;
            changed = QRect(0, y, viewport()->width(), bottom - y);
        }
    }
    _painted_top_row = _top_row;
    _first_changed_row = std::numeric_limits<std::uint64_t>::max();
    _whole_paint_due = false;
    if (quiet && isVisible())
        viewport()->repaint(changed);
    else if (!changed.isEmpty())
        viewport()->update(changed);
}

std::size_t LogView::first_visible_line() const
{
    return _rows.line_at_row(_store, _top_row);
}

void LogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    _lay_out();
    _update_scroll_range();
}

void LogView::scrollContentsBy(int, int)
{
    if (!_moving_bar) {
        // The user moved the bar: its value picks the top row, scaled back when it counts steps.
        const auto value = static_cast<std::uint64_t>(verticalScrollBar()->value());
        const auto steps = static_cast<std::uint64_t>(verticalScrollBar()->maximum());
        const std::uint64_t last = _last_top_row();
        _top_row = last <= bar_steps || steps == 0
            ? std::min(value, last)
            : value * (last / steps) + value * (last % steps) / steps;
    }
    _schedule_paint();
}

void LogView::wheelEvent(QWheelEvent* event)
{
    // Three rows a notch, counted in rows, however far a step of the bar reaches.
    const int notches = event->angleDelta().y() / 40;
    if (notches == 0) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    const auto rows = static_cast<std::uint64_t>(std::abs(notches));
    set_top_row(notches > 0 ? _top_row - std::min(_top_row, rows) : _top_row + rows);
    event->accept();
}

// ---- Positions -----------------------------------------------------------------------------

LogView::Place LogView::_place_of(qint64 position) const
{
    const auto at = static_cast<std::uint64_t>(std::max<qint64>(0, position));
    const std::size_t line = _store.line_at(at);
    const std::uint64_t start = _store.line_start(line);
    return {line, std::min(at - std::min(at, start), _store.line_chars(line))};
}

qint64 LogView::_position_of(std::size_t line, std::uint64_t offset) const
{
    return static_cast<qint64>(_store.line_start(line) + offset);
}

std::uint64_t LogView::_row_of(qint64 position) const
{
    const Place place = _place_of(position);
    const std::uint64_t cell = _store.cell_of_char(place.line, place.offset);
    const std::uint64_t row = std::min(cell / _rows.columns(), _rows.rows(_store, place.line) - 1);
    return _rows.first_row(_store, place.line) + row;
}

std::uint64_t LogView::_cell_in_row(qint64 position) const
{
    const Place place = _place_of(position);
    const std::uint64_t cell = _store.cell_of_char(place.line, place.offset);
    const std::uint64_t row = std::min(cell / _rows.columns(), _rows.rows(_store, place.line) - 1);
    return cell - row * _rows.columns();
}

qint64 LogView::_position_at_row(std::uint64_t row, std::uint64_t cell) const
{
    row = std::min(row, _rows.total_rows() - 1);
    const std::size_t line = _rows.line_at_row(_store, row);
    const std::uint64_t row_in_line = row - _rows.first_row(_store, line);
    const std::uint64_t at = std::min(
        row_in_line * _rows.columns() + std::min(cell, _rows.columns()), _store.line_cells(line));
    return _position_of(line, _store.char_of_cell(line, at));
}

QRect LogView::position_rect(qint64 position) const
{
    const auto row = static_cast<qint64>(_row_of(position)) - static_cast<qint64>(_top_row);
    const auto x = text_margin + static_cast<qreal>(_cell_in_row(position)) * _cell_width;
    return QRect(static_cast<int>(x), static_cast<int>(row) * _row_height,
        static_cast<int>(std::ceil(_cell_width)), _row_height);
}

qint64 LogView::position_at(QPoint point) const
{
    const std::uint64_t row =
        _top_row + static_cast<std::uint64_t>(std::max(0, point.y()) / _row_height);
    if (row >= _rows.total_rows())
        return static_cast<qint64>(_store.char_count());
    const qreal cells = (point.x() - text_margin) / _cell_width + 0.5;
    return _position_at_row(row, static_cast<std::uint64_t>(std::max<qreal>(0, cells)));
}

void LogView::scroll_to_position(qint64 position)
{
    const std::uint64_t row = _row_of(position);
    const auto visible = static_cast<std::uint64_t>(_visible_rows());
    if (row < _top_row)
        set_top_row(row);
    else if (row >= _top_row + visible)
        set_top_row(row - visible + 1);
}

void LogView::set_marker(Marker marker)
{
    _marker = std::move(marker);
    viewport()->update();
}

// ---- Painting ------------------------------------------------------------------------------

void LogView::paintEvent(QPaintEvent* event)
{
    // A part painted from rows the screen around it does not show yet: move nothing, paint all.
    const QRect asked = event->rect();
    if (asked.contains(viewport()->rect())) {
        _painted_top_row = _top_row;
    } else if (_painted_top_row != _top_row) {
        _whole_paint_due = true;
        _schedule_paint();
    }
    QPainter painter(viewport());
    painter.fillRect(asked, palette().color(QPalette::Base));
    painter.setFont(font());
    const std::uint64_t columns = _rows.columns();
    const std::uint64_t first_row = _top_row;
    const qint64 selection_begin = std::min(_anchor, _caret);
    const qint64 selection_end = std::max(_anchor, _caret);
    const QColor highlight = palette().color(QPalette::Highlight);
    const QColor mark_colour(255, 200, 0, 110); // amber, the text still readable through it
    const Marks marks = _marker
        ? _marker(_position_at_row(first_row, 0),
            _position_at_row(first_row + static_cast<std::uint64_t>(_visible_rows()), columns))
        : Marks();
    auto next_mark = marks.begin();

    std::size_t line = _rows.line_at_row(_store, first_row);
    std::uint64_t row_in_line = first_row - _rows.first_row(_store, line);
    int y = 0;
    const auto rows_in_sight = static_cast<std::uint64_t>(_visible_rows()) + 1;
    for (; line < _store.line_count() && y < viewport()->height(); ++line, row_in_line = 0) {
        const std::uint64_t rows = _rows.rows(_store, line);
        // A line wholly above the part asked for (a device's new line asks for the last row
        // alone) is passed over without looking at its text.
        const int line_bottom =
            y + static_cast<int>(std::min(rows - row_in_line, rows_in_sight)) * _row_height;
        if (line_bottom <= asked.top()) {
            y = line_bottom;
            continue;
        }
        const auto start = static_cast<qint64>(_store.line_start(line));
        const auto chars = static_cast<qint64>(_store.line_chars(line));
        // The selected columns of this line; a selected line feed shows as one more column.
        std::uint64_t selected_from = 0;
        std::uint64_t selected_to = 0;
        if (selection_begin < selection_end && selection_begin <= start + chars
            && selection_end > start) {
            const auto from =
                static_cast<std::uint64_t>(std::max<qint64>(0, selection_begin - start));
            const auto to = static_cast<std::uint64_t>(std::min(selection_end - start, chars));
            selected_from = _store.cell_of_char(line, from);
            selected_to = _store.cell_of_char(line, to) + (selection_end > start + chars ? 1 : 0);
        }
        // The marks on this line, in columns.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> marked;
        while (next_mark != marks.end() && next_mark->second <= start)
            ++next_mark;
        for (auto mark = next_mark; mark != marks.end() && mark->first < start + chars; ++mark) {
            const auto from = static_cast<std::uint64_t>(std::max<qint64>(0, mark->first - start));
            const auto to = static_cast<std::uint64_t>(std::min(mark->second - start, chars));
            marked.emplace_back(_store.cell_of_char(line, from), _store.cell_of_char(line, to));
        }
        for (std::uint64_t row = row_in_line; row < rows && y < viewport()->height(); ++row) {
            if (y + _row_height <= asked.top() || y > asked.bottom()) {
                y += _row_height;
                continue;
            }
            const std::uint64_t first = row * columns;
            const std::uint64_t last = first + columns;
            for (const auto& [mark_from, mark_to] : marked) {
                const std::uint64_t from = std::max(mark_from, first);
                const std::uint64_t to = std::min(mark_to, last);
                if (from < to)
                    painter.fillRect(
                        QRectF(text_margin + static_cast<qreal>(from - first) * _cell_width, y,
                            static_cast<qreal>(to - from) * _cell_width, _row_height),
                        mark_colour);
            }
            const std::uint64_t lit_from = std::max(selected_from, first);
            const std::uint64_t lit_to = std::min(selected_to, row + 1 == rows ? last + 1 : last);
            if (lit_from < lit_to)
                painter.fillRect(
                    QRectF(text_margin + static_cast<qreal>(lit_from - first) * _cell_width, y,
                        static_cast<qreal>(lit_to - lit_from) * _cell_width, _row_height),
                    highlight);
            for (const LogCellRun& run : _store.line_cell_runs(line, first, last))
                _paint_run(painter, run, first, last, y);
            y += _row_height;
        }
    }
    if (_caret_shown) {
        const QRect at = position_rect(_caret);
        painter.fillRect(
            QRect(at.left(), at.top(), 2, at.height()), palette().color(QPalette::Text));
    }
}

// Shaping printable ASCII in a fixed-pitch font gives each character its own glyph and
// advance, whatever stands beside it; drawing those glyphs at those advances draws what drawText
// draws, without shaping the run each time it is painted. Made once per font, and only kept when
// a sample drawn both ways, ligature and kerning pairs included, comes out the same.
void LogView::_prepare_ascii_glyphs()
{
    const QPaintDevice* device = viewport();
    const QString key = QStringLiteral("%1 %2 %3")
                            .arg(font().key())
                            .arg(device->logicalDpiX())
                            .arg(device->logicalDpiY());
    if (_ascii_font_key == key)
        return;
    _ascii_font_key = key;
    _ascii_glyphs.clear();
    _ascii_advances.clear();

    // The sample is drawn at the viewport's resolution, as the rows are.
    QString ascii;
    for (char c = 0x20; c < 0x7F; ++c)
        ascii += QLatin1Char(c);
    const std::string sample = ascii.toStdString() + " fi fl ffi ff -> => == != <= >= :: ... www"
        + " && || ++ -- << >> /* */ // <!-- ~> |> <| #{ AV To Wa Ty LT VA 1/2 ;; "
        + ascii.toStdString();
    const QFontMetrics metrics(font(), device);
    QImage shaped(metrics.horizontalAdvance(QString::fromStdString(sample)) + 16,
        metrics.height() + 8, QImage::Format_RGB32);
    constexpr double metres_per_inch = 0.0254;
    shaped.setDotsPerMeterX(qRound(device->logicalDpiX() / metres_per_inch));
    shaped.setDotsPerMeterY(qRound(device->logicalDpiY() / metres_per_inch));
    shaped.fill(Qt::black);
    QImage direct = shaped;

    QTextLayout layout(ascii, font(), &shaped);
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
        painter.setFont(font());
        painter.setPen(Qt::white);
        painter.drawText(at, QString::fromStdString(sample));
    }
    _ascii_font = runs[0].rawFont();
    _ascii_dpi = QSize(shaped.logicalDpiX(), shaped.logicalDpiY());
    _ascii_glyphs = std::move(ascii_glyphs);
    _ascii_advances = std::move(advances);
    {
        QPainter painter(&direct);
        painter.setFont(font());
        painter.setPen(Qt::white);
        _draw_ascii(painter, sample, at);
    }
    if (direct != shaped) {
        _ascii_glyphs.clear();
        _ascii_advances.clear();
    }
}

bool LogView::_draw_ascii(QPainter& painter, const std::string& text, QPointF at) const
{
    // Only where the glyphs were found: same resolution, no scaling.
    const QPaintDevice* device = painter.device();
    if (_ascii_glyphs.empty() || device->devicePixelRatio() != 1
        || device->logicalDpiX() != _ascii_dpi.width()
        || device->logicalDpiY() != _ascii_dpi.height()
        || painter.transform().type() > QTransform::TxTranslate)
        return false;
    QVarLengthArray<quint32, 256> glyphs;
    QVarLengthArray<QPointF, 256> positions;
    qreal x = 0;
    for (const char c : text) {
        const auto index = static_cast<std::size_t>(c - 0x20);
        glyphs.append(_ascii_glyphs[index]);
        positions.append(QPointF(x, 0));
        x += _ascii_advances[index];
    }
    QGlyphRun run;
    run.setRawFont(_ascii_font);
    run.setRawData(glyphs.constData(), positions.constData(), static_cast<int>(glyphs.size()));
    painter.drawGlyphRun(at, run);
    return true;
}

qreal LogView::_advance(const QString& cluster, char32_t code)
{
    if (cluster.size() > 2) // a character with marks on it: measured each time, being rare
        return QFontMetricsF(font()).horizontalAdvance(cluster);
    auto known = _advances.constFind(code);
    if (known == _advances.constEnd())
        known = _advances.insert(code, QFontMetricsF(font()).horizontalAdvance(cluster));
    return *known;
}

// Draws a run cell by cell. Characters whose glyph fills its cells exactly are drawn together;
// any other is centred in its cells, or squeezed into them when its glyph is wider (a fallback
// font's, a replacement character's), and a wide character that starts in the row's last cell
// is squeezed into that cell. Nothing is ever drawn past the cells the store counted.
void LogView::_paint_run(
    QPainter& painter, const LogCellRun& run, std::uint64_t first, std::uint64_t last, int y)
{
    painter.setPen(tag_colour(run.tag));
    const qreal baseline = y + _ascent;
    const auto x_of = [&](std::uint64_t cell) {
        return text_margin + static_cast<qreal>(cell - first) * _cell_width;
    };
    if (is_printable_ascii(run.text)) {
        if (!_draw_ascii(painter, run.text, QPointF(x_of(run.cell), baseline)))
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

// ---- Caret, selection and the clipboard ------------------------------------------------------

void LogView::set_selection(qint64 anchor, qint64 caret)
{
    const auto end = static_cast<qint64>(_store.char_count());
    _anchor = std::clamp<qint64>(anchor, 0, end);
    _caret = std::clamp<qint64>(caret, 0, end);
    _goal_cell = _cell_in_row(_caret);
    viewport()->update();
    _notify_caret();
}

void LogView::select_all()
{
    set_selection(0, static_cast<qint64>(_store.char_count()));
}

QString LogView::selected_text() const
{
    const auto begin = static_cast<std::uint64_t>(std::min(_anchor, _caret));
    const auto end = static_cast<std::uint64_t>(std::max(_anchor, _caret));
    return from_utf8(_store.text(begin, end, copy_limit_bytes));
}

void LogView::copy() const
{
    if (_anchor != _caret)
        QApplication::clipboard()->setText(selected_text());
}

void LogView::_move_caret(qint64 position, bool keep_anchor)
{
    const auto end = static_cast<qint64>(_store.char_count());
    _caret = std::clamp<qint64>(position, 0, end);
    if (!keep_anchor)
        _anchor = _caret;
    _ensure_caret_visible();
    viewport()->update();
    _notify_caret();
}

void LogView::_ensure_caret_visible()
{
    scroll_to_position(_caret);
}

void LogView::_notify_caret()
{
    if (!QAccessible::isActive())
        return;
    QAccessibleTextCursorEvent moved(this, clamp_to_int(static_cast<std::uint64_t>(_caret)));
    QAccessible::updateAccessibility(&moved);
    if (_anchor != _caret) {
        QAccessibleTextSelectionEvent selected(this,
            clamp_to_int(static_cast<std::uint64_t>(std::min(_anchor, _caret))),
            clamp_to_int(static_cast<std::uint64_t>(std::max(_anchor, _caret))));
        QAccessible::updateAccessibility(&selected);
    }
}

void LogView::focusInEvent(QFocusEvent* event)
{
    _caret_shown = true;
    viewport()->update();
    QAbstractScrollArea::focusInEvent(event);
}

void LogView::focusOutEvent(QFocusEvent* event)
{
    _caret_shown = false;
    viewport()->update();
    QAbstractScrollArea::focusOutEvent(event);
}

void LogView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    _move_caret(position_at(event->position().toPoint()), extend);
    _goal_cell = _cell_in_row(_caret);
}

void LogView::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) == 0)
        return;
    _move_caret(position_at(event->position().toPoint()), true);
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The whole line under the pointer, as a quick way to take one chunk.
    const Place place = _place_of(position_at(event->position().toPoint()));
    const qint64 start = _position_of(place.line, 0);
    set_selection(start, start + static_cast<qint64>(_store.line_chars(place.line)));
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const bool selected = _anchor != _caret;
    QAction* undo_action = menu.addAction(QStringLiteral("Undo"), this, &LogView::undo);
    undo_action->setShortcut(QKeySequence::Undo);
    undo_action->setEnabled(_editor.can_undo());
    QAction* redo_action = menu.addAction(QStringLiteral("Redo"), this, &LogView::redo);
    redo_action->setShortcut(QKeySequence::Redo);
    redo_action->setEnabled(_editor.can_redo());
    menu.addSeparator();
    QAction* cut_action = menu.addAction(QStringLiteral("Cut"), this, &LogView::cut);
    cut_action->setShortcut(QKeySequence::Cut);
    cut_action->setEnabled(selected);
    QAction* copy_action = menu.addAction(QStringLiteral("Copy"), this, &LogView::copy);
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(selected);
    QAction* paste_action = menu.addAction(QStringLiteral("Paste"), this, &LogView::paste);
    paste_action->setShortcut(QKeySequence::Paste);
    paste_action->setEnabled(!QApplication::clipboard()->text().isEmpty());
    QAction* delete_action =
        menu.addAction(QStringLiteral("Delete"), this, [this] { _delete_selection_or(0); });
    delete_action->setEnabled(selected);
    menu.addSeparator();
    QAction* all_action = menu.addAction(QStringLiteral("Select All"), this, &LogView::select_all);
    all_action->setShortcut(QKeySequence::SelectAll);
    all_action->setEnabled(_store.char_count() > 0);
    if (!_menu_actions.empty()) {
        menu.addSeparator();
        for (QAction* action : _menu_actions)
            menu.addAction(action);
    }
    menu.exec(event->globalPos());
}

bool LogView::_handle_movement(QKeyEvent* event)
{
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    const auto row = static_cast<qint64>(_row_of(_caret));
    const qint64 page = _visible_rows();
    auto to_row = [&](qint64 target) {
        const qint64 last = static_cast<qint64>(_rows.total_rows()) - 1;
        const qint64 goal = _goal_cell;
        _move_caret(
            _position_at_row(static_cast<std::uint64_t>(std::clamp<qint64>(target, 0, last)),
                static_cast<std::uint64_t>(goal)),
            extend);
        _goal_cell = static_cast<std::uint64_t>(goal);
    };
    switch (event->key()) {
    case Qt::Key_Left:
        _move_caret(_caret - 1, extend);
        break;
    case Qt::Key_Right:
        _move_caret(_caret + 1, extend);
        break;
    case Qt::Key_Up:
        to_row(row - 1);
        return true;
    case Qt::Key_Down:
        to_row(row + 1);
        return true;
    case Qt::Key_PageUp:
        set_top_row(_top_row - std::min(_top_row, static_cast<std::uint64_t>(page)));
        to_row(row - page);
        return true;
    case Qt::Key_PageDown:
        set_top_row(_top_row + static_cast<std::uint64_t>(page));
        to_row(row + page);
        return true;
    case Qt::Key_Home:
        _move_caret(control ? 0 : _position_at_row(static_cast<std::uint64_t>(row), 0), extend);
        break;
    case Qt::Key_End:
        _move_caret(control ? static_cast<qint64>(_store.char_count())
                            : _position_at_row(static_cast<std::uint64_t>(row), _rows.columns()),
            extend);
        break;
    default:
        return false;
    }
    _goal_cell = _cell_in_row(_caret);
    return true;
}

bool LogView::event(QEvent* event)
{
    // While the log has the focus, its editing keys win over the window's shortcuts, as in Qt's
    // own text views.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool command = (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
        const bool editing = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete
            || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
            || (!command && !key->text().isEmpty() && key->text().at(0).isPrint());
        if (editing || command_of(key) != KeyCommand::none) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LogView::keyPressEvent(QKeyEvent* event)
{
    switch (command_of(event)) {
    case KeyCommand::copy:
        copy();
        return;
    case KeyCommand::select_all:
        select_all();
        return;
    case KeyCommand::cut:
        cut();
        return;
    case KeyCommand::paste:
        paste();
        return;
    case KeyCommand::undo:
        undo();
        return;
    case KeyCommand::redo:
        redo();
        return;
    case KeyCommand::delete_word_back:
        _delete_word(-1);
        return;
    case KeyCommand::delete_word_forward:
        _delete_word(1);
        return;
    case KeyCommand::none:
        break;
    }
    if (_handle_movement(event))
        return;
    switch (event->key()) {
    case Qt::Key_Backspace:
        _delete_selection_or(-1);
        return;
    case Qt::Key_Delete:
        _delete_selection_or(1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        _split_line();
        return;
    default:
        break;
    }
    const QString typed = event->text();
    const bool command = (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    if (!typed.isEmpty() && !command && typed.at(0).isPrint()) {
        _insert_typed(typed);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

// ---- Editing -------------------------------------------------------------------------------
//
// Every edit goes through the editor and the store's range edit: the lines it touches keep
// pointing at the bytes held already, and traffic keeps appending at the end.

void LogView::cut()
{
    if (_anchor == _caret)
        return;
    const QString text = selected_text();
    if (text.size() != std::abs(_caret - _anchor))
        return; // more than the clipboard takes: deleting it would lose the rest
    QApplication::clipboard()->setText(text);
    _delete_selection_or(0);
}

void LogView::paste()
{
    QString text = QApplication::clipboard()->text();
    // Lines from other programs may end in CR LF or CR; the log's lines end in LF alone.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (!text.isEmpty())
        _replace_selection(text, LogEditor::Kind::other);
}

void LogView::undo()
{
    if (const auto result = _editor.undo())
        _edited(*result);
}

void LogView::redo()
{
    if (const auto result = _editor.redo())
        _edited(*result);
}

void LogView::replace_text(qint64 begin, qint64 end, const QString& text)
{
    _edited(_editor.replace(std::min(begin, end), std::max(begin, end), text));
}

void LogView::_edited(const LogEditor::Result& result)
{
    // Text without a line feed, typed or removed within a line, changes that line alone.
    if (_rows_counted == _store.line_count()
        && _store.line_at(static_cast<std::uint64_t>(result.caret)) == result.first_line)
        _rows.update_line(_store, result.first_line);
    else
        _rows.update(_store, result.first_line);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    viewport()->update();
    _move_caret(result.caret, false);
    _goal_cell = _cell_in_row(_caret);
    _notify_text_change(result);
    emit text_edited();
}

// Screen readers speak what was typed or deleted from these events. No platform bridge, no
// events: Qt drops them unless assistive technology is listening.
void LogView::_notify_text_change(const LogEditor::Result& result)
{
    if (!QAccessible::isActive())
        return;
    const int at = clamp_to_int(static_cast<std::uint64_t>(result.begin));
    const QString removed = from_utf8(result.removed);
    const QString inserted = from_utf8(_store.text(
        static_cast<std::uint64_t>(result.begin), static_cast<std::uint64_t>(result.caret)));
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(this, at, inserted);
        QAccessible::updateAccessibility(&event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, at, removed);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextUpdateEvent event(this, at, removed, inserted);
        QAccessible::updateAccessibility(&event);
    }
}

void LogView::_replace_selection(const QString& text, LogEditor::Kind kind)
{
    _edited(_editor.replace(std::min(_anchor, _caret), std::max(_anchor, _caret), text, kind));
}

void LogView::_insert_typed(const QString& typed)
{
    _replace_selection(typed, LogEditor::Kind::typing);
}

// Deletes the selection, or else the character before (direction -1) or after (1) the caret; a
// line feed too, which joins two lines.
void LogView::_delete_selection_or(int direction)
{
    if (_anchor != _caret) {
        _replace_selection({}, LogEditor::Kind::other);
        return;
    }
    const auto end = static_cast<qint64>(_store.char_count());
    if (direction == 0 || (direction < 0 && _caret == 0) || (direction > 0 && _caret == end))
        return;
    // The editor takes a character beyond the BMP, two positions, whole.
    if (direction < 0)
        _edited(_editor.replace(_caret - 1, _caret, {}, LogEditor::Kind::erasing_back));
    else
        _edited(_editor.replace(_caret, _caret + 1, {}, LogEditor::Kind::erasing_forward));
}

// Ctrl+Backspace and Ctrl+Delete: to the start of the word before the caret, or to the start of
// the word after it, within the line; at the line's edge, the line feed, joining two lines.
void LogView::_delete_word(int direction)
{
    if (_anchor != _caret) {
        _replace_selection({}, LogEditor::Kind::other);
        return;
    }
    const Place place = _place_of(_caret);
    const qint64 start = _position_of(place.line, 0);
    const qint64 end = start + static_cast<qint64>(_store.line_chars(place.line));
    if (direction < 0 ? _caret == start : _caret == end) {
        _delete_selection_or(direction);
        return;
    }
    // The words near the caret, not the whole of a long line.
    const qint64 from = std::max(start, _caret - word_window);
    const qint64 to = std::min(end, _caret + word_window);
    const QString before = from_utf8(
        _store.text(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(_caret)));
    const QString line = before
        + from_utf8(
            _store.text(static_cast<std::uint64_t>(_caret), static_cast<std::uint64_t>(to)));
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, line);
    qsizetype at = before.size();
    if (direction < 0) {
        while (at > 0 && line.at(at - 1).isSpace())
            --at;
        words.setPosition(at);
        at = at > 0 ? std::max<qsizetype>(0, words.toPreviousBoundary()) : 0;
    } else {
        words.setPosition(at);
        const qsizetype next = words.toNextBoundary();
        at = next < 0 ? line.size() : next;
        while (at < line.size() && line.at(at).isSpace())
            ++at;
    }
    const qint64 edge = _caret + (at - before.size());
    _edited(_editor.replace(std::min(edge, _caret), std::max(edge, _caret), {}));
}

void LogView::_split_line()
{
    _replace_selection(QStringLiteral("\n"), LogEditor::Kind::other);
}
