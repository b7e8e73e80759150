/*
 * Draws a checkable button as a track with a knob and a caption beside it. Toggling comes from
 * QAbstractButton; painting reads the checked, enabled and focus states afresh. The size hint and
 * the painting share the constants above the class code, so they must change together.
 */
#include "app/window/switch_button.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace {

constexpr int track_width = 36;
constexpr int track_height = 18;
constexpr int caption_gap = 8;

} // namespace

SwitchButton::SwitchButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize SwitchButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int height = std::max(track_height, metrics.height()) + 6;
    return {track_width + caption_gap + metrics.horizontalAdvance(text()) + 4, height};
}

QRect SwitchButton::_track_rect() const
{
    // The 2 pixels at the left leave room for the focus ring, drawn 1 pixel outside the track.
    return {2, (height() - track_height) / 2, track_width, track_height};
}

void SwitchButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const QRect track = _track_rect();

    QColor track_colour =
        isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (!isEnabled())
        track_colour = track_colour.darker(150);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, track_height / 2.0, track_height / 2.0);

    const int knob_size = track_height - 4;
    // QRect::right() is the last pixel inside, here 37: the 14-pixel knob starts at 22 when on and
    // 4 when off, 2 pixels from either end.
    const int knob_x = isChecked() ? track.right() - knob_size - 1 : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : colours.color(QPalette::Midlight));
    painter.drawEllipse(QRect(knob_x, track.top() + 2, knob_size, knob_size));

    if (hasFocus()) {
        // The knob's brush is still set and would fill the ring over the switch.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colours.color(QPalette::Highlight).lighter(140), 1.5));
        painter.drawRoundedRect(
            track.adjusted(-1, -1, 1, 1), track_height / 2.0 + 1, track_height / 2.0 + 1);
    }

    // Text is drawn with the pen, which until here is none or the ring's.
    painter.setPen(
        colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect caption(
        track.right() + caption_gap, 0, width() - track.right() - caption_gap, height());
    painter.drawText(caption, Qt::AlignVCenter | Qt::AlignLeft, text());
}
