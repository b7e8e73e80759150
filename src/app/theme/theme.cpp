/*
 * Gives the application its dark look in three layers: the Fusion style, a palette for what that
 * style draws, and a style sheet that overrides both for the widgets its selectors match. The
 * `#name` selectors work only while the window gives its widgets the same object names. The log's
 * symbol colour stays outside these layers and is handed out through its own function.
 */
#include "app/theme/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace {

const QColor window_colour("#242424");
// The style sheet spells this colour, the text colour and the accent out again as literals, so a
// change here must be repeated there.
const QColor panel_colour("#2b2b2b");
const QColor base_colour("#1d1e1e");
const QColor text_colour("#dce4ee");
const QColor accent_colour("#1f6aa5");
// The header's 6.3:1 holds against base_colour: relative luminances of about 0.348 and 0.013 give
// 0.398 / 0.063. Changing either colour means working it out again.
const QColor symbol_colour("#9aa0a6");

// Buttons in the accent colour, the frames a shade lighter than the window. The Connect and About
// buttons get their own looks from the window.
const char* const style_sheet = R"(
QFrame#top_frame, QFrame#send_frame, QFrame#bottom_frame { background-color: #2b2b2b; }
QFrame#log_frame { background-color: #2b2b2b; border-radius: 6px; }
QPushButton {
    background-color: #1f6aa5; color: #ffffff; border: none; border-radius: 6px;
    padding: 5px 8px;
}
QPushButton:hover { background-color: #144870; }
QPushButton:focus { border: 2px solid #8cc4f2; }
QPushButton:disabled { background-color: #3d4a55; color: #8a8f94; }
QPushButton#btn_connect { font-weight: bold; padding: 5px 24px; }
QPushButton#btn_about { background-color: transparent; border: 1px solid #8a8f94; }
QPushButton#btn_about:hover { background-color: #3a3a3a; }
QPushButton#btn_about:focus { border: 2px solid #8cc4f2; }
QRadioButton::indicator {
    width: 12px; height: 12px; border: 2px solid #8a8f94; border-radius: 8px; background: none;
}
QRadioButton::indicator:checked {
    width: 6px; height: 6px; border: 5px solid #1f6aa5; border-radius: 8px; background: #dce4ee;
}
QRadioButton::indicator:disabled { border-color: #4a4d50; }
QRadioButton:focus { color: #8cc4f2; }
QComboBox, QLineEdit {
    background-color: #343638; border: 1px solid #565b5e; border-radius: 4px; padding: 3px 5px;
    color: #dce4ee;
}
QComboBox:focus, QLineEdit:focus { border: 1px solid #8cc4f2; }
)";

} // namespace

void apply_dark_theme(QApplication& app)
{
    // QApplication takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, window_colour);
    palette.setColor(QPalette::WindowText, text_colour);
    palette.setColor(QPalette::Base, base_colour);
    palette.setColor(QPalette::AlternateBase, panel_colour);
    palette.setColor(QPalette::ToolTipBase, panel_colour);
    palette.setColor(QPalette::ToolTipText, text_colour);
    palette.setColor(QPalette::PlaceholderText, QColor("#8a8f94"));
    palette.setColor(QPalette::Text, text_colour);
    palette.setColor(QPalette::Button, panel_colour);
    palette.setColor(QPalette::ButtonText, text_colour);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accent_colour);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    // lighter(150) multiplies the HSV value by 1.5, here from 165 to about 247, and keeps the hue.
    palette.setColor(QPalette::Link, accent_colour.lighter(150));
    palette.setColor(QPalette::Mid, QColor("#4a4d50"));
    palette.setColor(QPalette::Midlight, QColor("#6a6d70"));
    // setColor without a group fills all groups, Disabled included, so these three must come after
    // the general colours or be overwritten by them.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#6f7478"));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor("#6f7478"));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#6f7478"));
    app.setPalette(palette);
    app.setStyleSheet(QString::fromLatin1(style_sheet));
}

QColor log_symbol_colour()
{
    return symbol_colour;
}
