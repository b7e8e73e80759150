/*
 * Renders the C0 control characters as small images of diagonal letters and paints them on
 * request. prepare does the costly drawing and keeps the images until one of its inputs changes;
 * draw then copies a single image. prepare therefore has to run with the current font, cell size
 * and colour before draw is called.
 */
#include "app/logview/control_pictures.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>

QString ControlPictures::abbreviation(char32_t code)
{
    static const char* const names[0x20] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
        "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
    return is_pictured(code) ? QString::fromLatin1(names[code]) : QString();
}

void ControlPictures::prepare(const QFont& font, const QPaintDevice* device, qreal cell_width,
    int row_height, const QColor& colour)
{
    const qreal ratio = device->devicePixelRatioF();
    // Each input that affects the pixels belongs in the key; one left out would leave stale images
    // after it changed.
    const QString key = QStringLiteral("%1 %2 %3 %4 %5 %6")
                            .arg(font.key())
                            .arg(device->logicalDpiY())
                            .arg(ratio)
                            .arg(cell_width)
                            .arg(row_height)
                            .arg(colour.name(QColor::HexArgb));
    if (_key == key)
        return;
    _key = key;
    // The letters run from the cell's top left corner to its bottom right, one under another,
    // in bold type as large as lets each keep a line of its own: larger for two letters than
    // for three.
    const auto type_for = [&](int letters) {
        QFont small = font;
        small.setBold(true);
        // Tries smaller sizes until the capitals, a pixel apart, fit the row less 2 pixels: in a
        // row of 20, three letters need capitals of at most 5.3 pixels and two at most 8.5. If
        // none fits, size 6 stays.
        for (int pixels = std::max(6, row_height / 2); pixels >= 6; --pixels) {
            small.setPixelSize(pixels);
            if (letters * QFontMetricsF(small, device).capHeight() + letters - 1 <= row_height - 2)
                break;
        }
        return small;
    };
    const QFont types[2] = {type_for(2), type_for(3)};
    // Sized in device pixels, rounded up; setDevicePixelRatio then lets the drawing below use
    // logical coordinates.
    const QSize size(static_cast<int>(std::ceil(cell_width * ratio)),
        static_cast<int>(std::ceil(row_height * ratio)));
    for (char32_t code = 0; code < 0x20; ++code) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        const QString name = abbreviation(code);
        const QFont& small = types[name.size() == 2 ? 0 : 1];
        const QFontMetricsF metrics(small, device);
        QPainter painter(&image);
        painter.setFont(small);
        painter.setPen(colour);
        // The names have two or three letters, so steps is 1 or 2 and never a zero divisor.
        const qreal steps = static_cast<qreal>(name.size() - 1);
        const qreal top = std::min<qreal>(metrics.capHeight() + 1, row_height);
        const qreal across =
            std::max<qreal>(0, cell_width - metrics.horizontalAdvance(QLatin1Char('M'))) / steps;
        // In a row of 20 with capitals 5 high, three letters get baselines at 6, 12.5 and 19.
        const qreal down = std::max<qreal>(0, row_height - 1 - top) / steps;
        for (qsizetype i = 0; i < name.size(); ++i) {
            const auto step = static_cast<qreal>(i);
            painter.drawText(QPointF(step * across, top + step * down), name.mid(i, 1));
        }
        _images[code] = std::move(image);
    }
}

void ControlPictures::draw(QPainter& painter, char32_t code, QPointF at) const
{
    painter.drawImage(at, _images[code]);
}
