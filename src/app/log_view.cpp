#include "app/log_view.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <array>

namespace {

constexpr int log_font_points = 13;
constexpr std::array all_tags{LogTag::rx, LogTag::tx, LogTag::info, LogTag::timestamp};

QTextCharFormat format_for(LogTag tag)
{
    QTextCharFormat format;
    format.setForeground(LogView::tag_colour(tag));
    return format;
}

LogTag tag_of(const QTextCharFormat& format)
{
    const QColor colour = format.foreground().color();
    for (LogTag tag : all_tags) {
        if (LogView::tag_colour(tag) == colour)
            return tag;
    }
    return LogTag::info; // text the user typed takes the colour of the place it was typed at
}

void append_run(std::vector<LogRun>& runs, const QString& text, LogTag tag)
{
    if (!runs.empty() && runs.back().tag == tag)
        runs.back().text += text.toStdString();
    else
        runs.push_back({text.toStdString(), tag});
}

} // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false); // an undo stack would hold a second copy of all traffic
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(log_font());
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

void LogView::append_runs(const std::vector<LogRun>& runs)
{
    if (runs.empty())
        return;
    QScrollBar* bar = verticalScrollBar();
    const int kept_position = bar->value();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const LogRun& run : runs)
        cursor.insertText(QString::fromStdString(run.text), format_for(run.tag));
    cursor.endEditBlock();
    bar->setValue(kept_position);
}

void LogView::clear_log()
{
    clear();
}

void LogView::scroll_to_end()
{
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

QString LogView::text() const
{
    return toPlainText();
}

std::vector<LogRun> LogView::runs() const
{
    // A line feed belongs to the block it opens: that block's character format is the format the
    // line feed was written with.
    std::vector<LogRun> result;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block != document()->begin())
            append_run(result, QStringLiteral("\n"), tag_of(block.charFormat()));
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextFragment piece = fragment.fragment();
            append_run(result, piece.text(), tag_of(piece.charFormat()));
        }
    }
    return result;
}
