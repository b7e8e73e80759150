#include "app/window/brelto_app.h"

#include "app/logview/log_view.h"
#include "app/qt_text/utf8_qstring.h"
#include "app/window/capture_control.h"
#include "app/window/line_control.h"
#include "app/window/send_entry.h"
#include "app/window/switch_button.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>

#include <chrono>
#ifdef Q_OS_WIN
#include "core/transport/win32/com_ports.h"
#else
#include <QSerialPortInfo>
#endif

#include <limits>
#include <utility>

namespace {

// Both panels sit in one cell; every control in them keeps 5 pixels around it.
constexpr int control_margin = 5;
// How often the progress of a long send is brought up to date.
constexpr std::chrono::milliseconds send_progress_every{100};

template <typename Widget> Widget* named(Widget* widget, const char* object_name)
{
    widget->setObjectName(QString::fromLatin1(object_name));
    return widget;
}

// A layout whose controls keep control_margin around them: from its edge and from each other.
template <typename Layout> Layout* spaced(Layout* layout)
{
    layout->setContentsMargins(control_margin, control_margin, control_margin, control_margin);
    layout->setSpacing(2 * control_margin);
    return layout;
}

QFrame* new_frame(const char* object_name, QWidget* parent)
{
    auto* frame = named(new QFrame(parent), object_name);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

// An editable combo box: its text, not its list, is what the program reads. It holds exactly what
// the user typed: the completer an editable box gets would fill "1" out to "19200" or "COM1" to
// "COM10", ignoring case, and open the wrong port. Choosing from the list still sets the text.
QComboBox* new_combo(const char* object_name, const QStringList& items, const QString& text,
    const QString& description, QWidget* parent)
{
    auto* combo = named(new QComboBox(parent), object_name);
    combo->setEditable(true);
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->addItems(items);
    combo->setCurrentText(text);
    combo->setAccessibleDescription(description);
    return combo;
}

template <typename Entry = QLineEdit>
Entry* new_entry(const char* object_name, const QString& hint, const QString& name, QWidget* parent)
{
    auto* entry = named(new Entry(parent), object_name);
    entry->setPlaceholderText(hint);
    entry->setAccessibleName(name);
    entry->setAccessibleDescription(hint);
    return entry;
}

QPushButton* new_button(const char* object_name, const QString& text, int width, QWidget* parent)
{
    auto* button = named(new QPushButton(text, parent), object_name);
    if (width > 0)
        button->setFixedWidth(width);
    return button;
}

QLabel* new_label(const QString& text, QWidget* buddy, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

QString connect_button_style(const char* fill, const char* hover)
{
    return QStringLiteral("QPushButton#btn_connect { background-color: %1; }"
                          "QPushButton#btn_connect:hover { background-color: %2; }")
        .arg(QLatin1String(fill), QLatin1String(hover));
}

} // namespace

BreltoApp::BreltoApp()
{
    setWindowTitle(QStringLiteral("Brelto - Network & Serial Flow Analyzer"));
    resize(950, 700);
    setMinimumSize(800, 600);
    _set_icon();
    _ip_lookup_target = "8.8.8.8";
    _port_lister = [] {
        QStringList names;
#ifdef Q_OS_WIN
        for (const std::string& port : system_com_ports())
            names << from_utf8(port); // COM3: what the port box must hold to open it
#else
        for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
            names << port.systemLocation(); // /dev/ttyUSB0
#endif
        return names;
    };

    _build_ui();
    _feed->set_format_source(
        [this] { return display_format_from_text(to_utf8(display_format_var())); });
    _feed->set_on_appended([this] { _appended(); });
    _feed->set_on_cleared([this] { textbox->clear_log(); });
    _load_config();
    _load_extras();
}

BreltoApp::~BreltoApp()
{
    // What the workers still raise while the transports stop (as _connection goes, before the
    // feed and the queue) is dropped with the log.
    _feed->close();
    // The capture taps the feed and the queue, which go before the window's children do.
    _capture->stop();
}

void BreltoApp::_set_icon()
{
    const QString icon = resource_path(QStringLiteral("app_icon.ico"));
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
}

QString BreltoApp::resource_path(const QString& relative_path)
{
    // The program's resource directory: the share directory of an installed program, or the
    // build directory the program runs from. The working directory stands in for both.
    const QDir program_dir(QCoreApplication::applicationDirPath());
    const QString candidates[] = {
        program_dir.absoluteFilePath(QStringLiteral("../share/brelto")),
        program_dir.absolutePath(),
    };
    for (const QString& base : candidates) {
        const QString path = QDir(base).absoluteFilePath(relative_path);
        if (QFileInfo::exists(path))
            return QDir::cleanPath(path);
    }
    return QDir::current().absoluteFilePath(relative_path);
}

void BreltoApp::_build_ui()
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);

    grid->addWidget(_build_top_frame(), 0, 0);

    auto* log_cell = new QVBoxLayout;
    log_cell->setContentsMargins(10, 10, 10, 10);
    log_cell->addWidget(_build_log_frame());
    grid->addLayout(log_cell, 1, 0);

    auto* send_cell = new QVBoxLayout;
    send_cell->setContentsMargins(10, 0, 10, 10);
    send_cell->addWidget(_build_send_frame());
    grid->addLayout(send_cell, 2, 0);

    grid->addWidget(_build_bottom_frame(), 3, 0);

    tcp_config_frame->hide();
    _set_connected_look(false);
    _set_tab_order();
    _build_extras();
}

QFrame* BreltoApp::_build_top_frame()
{
    top_frame = new_frame("top_frame", this);
    auto* row = new QGridLayout(top_frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setHorizontalSpacing(0);
    row->setColumnStretch(2, 1);

    mode_frame = new_frame("mode_frame", top_frame);
    auto* modes = spaced(new QHBoxLayout(mode_frame));
    auto* mode_label = new QLabel(QStringLiteral("Mode:"), mode_frame);
    QFont bold = mode_label->font();
    bold.setBold(true);
    mode_label->setFont(bold);
    rb_serial = named(new QRadioButton(QStringLiteral("Serial"), mode_frame), "rb_serial");
    rb_tcp = named(new QRadioButton(QStringLiteral("TCP/IP"), mode_frame), "rb_tcp");
    auto* mode_group = new QButtonGroup(mode_frame);
    mode_group->addButton(rb_serial);
    mode_group->addButton(rb_tcp);
    rb_serial->setChecked(true);
    modes->addWidget(mode_label);
    modes->addWidget(rb_serial);
    modes->addWidget(rb_tcp);
    // toggled, not clicked: assistive technology's Toggle action checks a radio button without a
    // click. clicked as well, so that choosing the button already chosen shows its panel again.
    const std::pair<QRadioButton*, ConnectionMode> mode_buttons[] = {
        {rb_serial, ConnectionMode::serial}, {rb_tcp, ConnectionMode::tcp}};
    for (const auto& [button, mode] : mode_buttons) {
        auto choose = [this, mode = mode] {
            _set_mode(ModeChoice(mode));
            on_mode_change();
        };
        connect(button, &QRadioButton::toggled, this, [choose](bool on) {
            if (on)
                choose();
        });
        connect(button, &QRadioButton::clicked, this, choose);
    }

    auto* mode_cell = new QVBoxLayout;
    mode_cell->setContentsMargins(10, 10, 10, 10);
    mode_cell->addWidget(mode_frame);
    row->addLayout(mode_cell, 0, 0);

    auto* panel_cell = new QGridLayout;
    panel_cell->setContentsMargins(10, 10, 10, 10);
    panel_cell->addWidget(_build_serial_config_frame(), 0, 0);
    panel_cell->addWidget(_build_tcp_config_frame(), 0, 0);
    row->addLayout(panel_cell, 0, 1);

    btn_connect = new_button("btn_connect", QStringLiteral("Connect"), 0, top_frame);
    btn_connect->setFixedHeight(40);
    btn_connect->setMinimumWidth(140);
    connect(btn_connect, &QPushButton::clicked, this, &BreltoApp::toggle_connection);
    auto* connect_cell = new QVBoxLayout;
    connect_cell->setContentsMargins(20, 10, 20, 10);
    connect_cell->addStretch();
    connect_cell->addWidget(btn_connect, 0, Qt::AlignHCenter);
    _build_link_state(connect_cell);
    connect_cell->addStretch();
    row->addLayout(connect_cell, 0, 2);
    return top_frame;
}

QFrame* BreltoApp::_build_serial_config_frame()
{
    serial_config_frame = new_frame("serial_config_frame", top_frame);
    auto* grid = spaced(new QGridLayout(serial_config_frame));

    cb_com_port = new_combo("cb_com_port", {}, {}, QStringLiteral("COM Port"), serial_config_frame);
    cb_com_port->setMinimumWidth(140);
    btn_search_com =
        new_button("btn_search_com", QStringLiteral("Search"), 60, serial_config_frame);
    connect(btn_search_com, &QPushButton::clicked, this, &BreltoApp::search_com_ports);
    cb_baudrate = new_combo("cb_baudrate", {"9600", "19200", "38400", "57600", "115200", "230400"},
        QStringLiteral("115200"), QStringLiteral("Baud Rate"), serial_config_frame);
    cb_baudrate->setFixedWidth(100);
    cb_bytesize = new_combo("cb_bytesize", {"5", "6", "7", "8"}, QStringLiteral("8"),
        QStringLiteral("Data Bits"), serial_config_frame);
    cb_bytesize->setFixedWidth(100);
    cb_parity = new_combo("cb_parity", {"None", "Even", "Odd", "Mark", "Space"},
        QStringLiteral("None"), QStringLiteral("Parity"), serial_config_frame);
    cb_parity->setFixedWidth(100);

    grid->addWidget(new_label(QStringLiteral("COM Port:"), cb_com_port, serial_config_frame), 0, 0);
    grid->addWidget(cb_com_port, 0, 1);
    grid->addWidget(btn_search_com, 0, 2);
    grid->addWidget(
        new_label(QStringLiteral("Baud Rate:"), cb_baudrate, serial_config_frame), 1, 0);
    // A control not told otherwise sits in the middle of its cell, as grids place it; Qt's grid
    // would put a fixed-width box at the cell's left edge, where only the data bits box belongs.
    grid->addWidget(cb_baudrate, 1, 1, Qt::AlignCenter);
    grid->addWidget(
        new_label(QStringLiteral("Data Bits:"), cb_bytesize, serial_config_frame), 2, 0);
    grid->addWidget(cb_bytesize, 2, 1, Qt::AlignLeft);
    grid->addWidget(new_label(QStringLiteral("Parity:"), cb_parity, serial_config_frame), 2, 2);
    grid->addWidget(cb_parity, 2, 3);
    return serial_config_frame;
}

QFrame* BreltoApp::_build_tcp_config_frame()
{
    tcp_config_frame = new_frame("tcp_config_frame", top_frame);
    auto* grid = spaced(new QGridLayout(tcp_config_frame));

    entry_ip = new_entry(
        "entry_ip", QStringLiteral("127.0.0.1"), QStringLiteral("IP Address"), tcp_config_frame);
    entry_ip->setFixedWidth(120);
    btn_my_ip = new_button("btn_my_ip", QStringLiteral("My IP"), 60, tcp_config_frame);
    connect(btn_my_ip, &QPushButton::clicked, this, &BreltoApp::get_my_ip);
    entry_port =
        new_entry("entry_port", QStringLiteral("5020"), QStringLiteral("Port"), tcp_config_frame);
    entry_port->setFixedWidth(80);
    tcp_mode_switch =
        named(new SwitchButton(QStringLiteral("Server Mode"), tcp_config_frame), "tcp_mode_switch");
    tcp_mode_switch->setChecked(true);
    connect(tcp_mode_switch, &SwitchButton::toggled, this,
        [this](bool on) { _tcp_mode = on ? QStringLiteral("Server") : QStringLiteral("Client"); });

    grid->addWidget(new_label(QStringLiteral("IP Address:"), entry_ip, tcp_config_frame), 0, 0);
    grid->addWidget(entry_ip, 0, 1);
    grid->addWidget(btn_my_ip, 0, 2);
    grid->addWidget(new_label(QStringLiteral("Port:"), entry_port, tcp_config_frame), 1, 0);
    grid->addWidget(entry_port, 1, 1, Qt::AlignLeft);
    grid->addWidget(tcp_mode_switch, 1, 2);
    grid->setRowStretch(2, 1);
    return tcp_config_frame;
}

QFrame* BreltoApp::_build_log_frame()
{
    log_frame = new_frame("log_frame", this);
    auto* grid = new QGridLayout(log_frame);
    grid->setContentsMargins(0, 0, 0, 0);
    textbox = named(new LogView(_store, log_frame), "textbox");
    textbox->setAccessibleName(QStringLiteral("Traffic log"));
    // A selection too large to copy: the log says so in a status line, as it says other errors.
    connect(textbox, &LogView::copy_refused, this,
        [this](const QString& message) { log_message(to_utf8(message)); });
    grid->addWidget(textbox, 0, 0);
    return log_frame;
}

QFrame* BreltoApp::_build_send_frame()
{
    send_frame = new_frame("send_frame", this);
    send_frame->setMinimumHeight(40);
    auto* row = new QGridLayout(send_frame);
    row->setContentsMargins(control_margin, control_margin, control_margin, control_margin);
    row->setHorizontalSpacing(2 * control_margin);
    row->setColumnStretch(2, 1);

    cb_display_format = new_combo("cb_display_format", {"HEX", "ASCII"}, QStringLiteral("HEX"),
        QStringLiteral("Display format"), send_frame);
    cb_display_format->setFixedWidth(80);
    chk_crlf = named(new QCheckBox(QStringLiteral("CRLF"), send_frame), "chk_crlf");
    chk_crlf->setChecked(true);
    chk_crlf->setMinimumWidth(50);
    // It keeps a pasted dump of any length whole, and lays out only what is in sight of it.
    entry_send = new_entry<SendEntry>("entry_send", QStringLiteral("Enter data to send..."),
        QStringLiteral("Data to send"), send_frame);
    connect(entry_send, &SendEntry::returnPressed, this, &BreltoApp::send_data);
    btn_send = new_button("btn_send", QStringLiteral("Send"), 80, send_frame);
    connect(btn_send, &QPushButton::clicked, this, &BreltoApp::send_data);
    // A label speaks its own text, so it keeps no accessible name of its own.
    lbl_send_progress = named(new QLabel(send_frame), "lbl_send_progress");
    lbl_send_progress->setAccessibleDescription(QStringLiteral("Send progress"));
    lbl_send_progress->hide();
    _send_progress_timer = new QTimer(this);
    _send_progress_timer->setInterval(send_progress_every);
    connect(_send_progress_timer, &QTimer::timeout, this, &BreltoApp::_show_send_progress);

    row->addWidget(cb_display_format, 0, 0);
    row->addWidget(chk_crlf, 0, 1);
    row->addWidget(entry_send, 0, 2);
    row->addWidget(btn_send, 0, 3);
    row->addWidget(lbl_send_progress, 0, 4);
    return send_frame;
}

QFrame* BreltoApp::_build_bottom_frame()
{
    bottom_frame = new_frame("bottom_frame", this);
    bottom_frame->setMinimumHeight(40);
    auto* row = new QGridLayout(bottom_frame);
    row->setContentsMargins(10, 5, 10, 5);
    row->setHorizontalSpacing(20);
    row->setColumnStretch(2, 1);

    btn_clear = new_button("btn_clear", QStringLiteral("Clear Log"), 100, bottom_frame);
    connect(btn_clear, &QPushButton::clicked, this, &BreltoApp::clear_log);
    chk_autoscroll =
        named(new QCheckBox(QStringLiteral("Auto-Scroll"), bottom_frame), "chk_autoscroll");
    chk_autoscroll->setChecked(true);
    btn_about = new_button("btn_about", QStringLiteral("About"), 60, bottom_frame);
    connect(btn_about, &QPushButton::clicked, this, &BreltoApp::show_about);

    row->addWidget(btn_clear, 0, 0);
    row->addWidget(chk_autoscroll, 0, 1);
    row->addWidget(btn_about, 0, 2, Qt::AlignRight);
    return bottom_frame;
}

void BreltoApp::_set_tab_order()
{
    QWidget* order[] = {rb_serial, rb_tcp, cb_com_port, btn_search_com, cb_baudrate, cb_bytesize,
        cb_parity, entry_ip, btn_my_ip, entry_port, tcp_mode_switch, btn_connect,
        chk_auto_reconnect, textbox, cb_display_format, chk_crlf, entry_send, btn_send, btn_clear,
        chk_autoscroll, btn_about};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void BreltoApp::_set_connected_look(bool connected)
{
    btn_connect->setText(connected ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    if (_line_control)
        _line_control->set_port_open(connected && _mode.mode() == ConnectionMode::serial);
    if (_connect_action)
        _connect_action->setText(btn_connect->text());
    btn_connect->setStyleSheet(connected ? connect_button_style("red", "darkred")
                                         : connect_button_style("green", "darkgreen"));
}

void BreltoApp::set_current_mode(const QString& mode)
{
    _set_mode(ModeChoice::from_text(mode));
}

void BreltoApp::_set_mode(ModeChoice mode)
{
    _mode = std::move(mode);
    // A mode outside the two leaves both buttons unchosen, as the value names neither. The
    // buttons follow the value quietly: their toggled would show the panel, which only a choice
    // by the user or a completed load of the settings does.
    const QSignalBlocker quiet_serial(rb_serial);
    const QSignalBlocker quiet_tcp(rb_tcp);
    auto* group = rb_serial->group();
    group->setExclusive(false);
    rb_serial->setChecked(_mode.names(ConnectionMode::serial));
    rb_tcp->setChecked(_mode.names(ConnectionMode::tcp));
    group->setExclusive(true);
}

void BreltoApp::set_tcp_mode_var(const QString& role)
{
    tcp_mode_switch->setChecked(role == QLatin1String("Server"));
    _tcp_mode = role; // after the switch, whose toggle would write only its own two values
}

QString BreltoApp::display_format_var() const
{
    return cb_display_format->currentText();
}

bool BreltoApp::autoscroll_var() const
{
    return chk_autoscroll->isChecked();
}

bool BreltoApp::append_crlf_var() const
{
    return chk_crlf->isChecked();
}

void BreltoApp::on_mode_change()
{
    const bool serial = _mode.mode() == ConnectionMode::serial;
    tcp_config_frame->setVisible(!serial);
    serial_config_frame->setVisible(serial);
}

void BreltoApp::closeEvent(QCloseEvent* event)
{
    on_closing();
    event->accept();
}

void BreltoApp::on_closing()
{
    _save_config();
    _save_extras();
    // The log goes with the window. What a flood has queued for it would take the UI thread
    // seconds to render, all for nobody: from here it is dropped instead.
    _feed->close();
    if (is_connected() || _reconnecting)
        stop_connection();
}

// ---- The log -------------------------------------------------------------------------------

void BreltoApp::on_data_received(Direction direction, std::span<const std::uint8_t> raw_data)
{
    _queue->push_now(direction, raw_data);
}

void BreltoApp::_appended()
{
    textbox->appended();
    if (autoscroll_var() && !_find_holds_view)
        textbox->scroll_to_end();
}

void BreltoApp::log_message(std::string_view message, LogTag tag, std::string_view prefix)
{
    _feed->write_message(message, tag, prefix);
}

void BreltoApp::log_stream(std::string_view text, LogTag tag, std::string_view prefix)
{
    _feed->write_stream(text, tag, prefix);
}

void BreltoApp::clear_log()
{
    _recorder->clear_with_log(); // what was raised before the click goes too, also from the record
}
