/*
 * Moves the window's settings between its widgets and the settings file, and carries out the port
 * search, the local IP lookup and the about window. Loading and saving cover the same fields, so a
 * setting added to one needs its counterpart in the other. Each field of a load is optional, and
 * an absent one leaves its widget as it was. Failures go to the log, except a failed save, which
 * goes to standard output.
 */
#include "app/brelto_app.h"
#include "core/local_address.h"
#include "core/settings_file.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cstdio>

namespace {

QString text_of(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

QLabel* about_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

void BreltoApp::_load_config()
{
    const std::optional<SettingsRead> read = load_settings_file(config_filepath.toStdString());
    if (!read)
        return;
    if (read->mode)
        set_current_mode(text_of(*read->mode));
    if (read->com_port) {
        // The saved port need not be in the list, and setCurrentText() on a combo box that isn't
        // editable only selects an existing entry, so the port is first put in as the sole entry.
        cb_com_port->clear();
        cb_com_port->addItem(text_of(*read->com_port));
        cb_com_port->setCurrentText(text_of(*read->com_port));
    }
    if (read->baudrate)
        cb_baudrate->setCurrentText(text_of(*read->baudrate));
    if (read->bytesize)
        cb_bytesize->setCurrentText(text_of(*read->bytesize));
    if (read->parity)
        cb_parity->setCurrentText(text_of(*read->parity));
    if (read->ip)
        entry_ip->setText(text_of(*read->ip));
    if (read->port)
        entry_port->setText(text_of(*read->port));
    if (read->tcp_mode)
        set_tcp_mode_var(text_of(*read->tcp_mode));
    if (read->autoscroll)
        chk_autoscroll->setChecked(*read->autoscroll);
    if (read->display_format)
        cb_display_format->setCurrentText(text_of(*read->display_format));
    if (read->append_crlf)
        chk_crlf->setChecked(*read->append_crlf);
    // An error can come along with fields that were read: those stay applied, but on_mode_change()
    // is skipped.
    if (read->error) {
        log_message("Error loading config: " + *read->error);
        return;
    }
    on_mode_change();
}

void BreltoApp::_save_config()
{
    Settings settings;
    settings.mode = _current_mode.toStdString();
    settings.com_port = cb_com_port->currentText().toStdString();
    settings.baudrate = cb_baudrate->currentText().toStdString();
    settings.bytesize = cb_bytesize->currentText().toStdString();
    settings.parity = cb_parity->currentText().toStdString();
    settings.ip = entry_ip->text().toStdString();
    settings.port = entry_port->text().toStdString();
    settings.tcp_mode = _tcp_mode.toStdString();
    settings.autoscroll = autoscroll_var();
    settings.display_format = display_format_var().toStdString();
    settings.append_crlf = append_crlf_var();
    if (const auto error = save_settings_file(config_filepath.toStdString(), settings)) {
        // The window is going away: standard output is the one place left to say it.
        std::printf("Failed to save settings: %s\n", error->c_str());
        std::fflush(stdout);
    }
}

void BreltoApp::search_com_ports()
{
    QStringList ports = _port_lister();
    // Counted before the placeholder goes in, so an empty search logs 0 though the list shows one
    // entry.
    const auto found = ports.size();
    if (ports.isEmpty())
        ports << QStringLiteral("No ports found");
    cb_com_port->clear();
    cb_com_port->addItems(ports);
    // The placeholder keeps the list non-empty, as first() requires. Whatever was selected before
    // the search gives way to the first entry.
    cb_com_port->setCurrentText(ports.first());
    log_message("Found " + std::to_string(found) + " COM ports.");
}

void BreltoApp::get_my_ip()
{
    const LocalAddress address = local_ipv4_toward(_ip_lookup_target);
    // The text holds the reason on failure and the address on success; a failure leaves entry_ip
    // as it was.
    if (!address.ok) {
        log_message("Could not determine IP: " + address.text);
        return;
    }
    entry_ip->setText(text_of(address.text));
    log_message("Local IP determined: " + address.text);
}

void BreltoApp::show_about()
{
    // Belongs to the main window and stays above it; not modal, one more per click.
    auto* about = new QWidget(this, Qt::Window | Qt::WindowStaysOnTopHint);
    about->setObjectName(QStringLiteral("about_window"));
    // Each click makes a new window, so without this the closed ones would pile up until the main
    // window is destroyed.
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(QStringLiteral("About Brelto"));
    about->resize(300, 160);

    auto* column = new QVBoxLayout(about);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    QLabel* name = about_label(QStringLiteral("Brelto"), about);
    QFont name_font = name->font();
    name_font.setBold(true);
    name_font.setPointSize(22);
    name->setFont(name_font);

    QLabel* version = about_label(QStringLiteral("Version " BRELTO_VERSION), about);
    QFont version_font = version->font();
    version_font.setPointSize(14);
    version->setFont(version_font);

    QLabel* purpose =
        about_label(QStringLiteral("Traffic sniffer for Serial & TCP/IP protocols"), about);
    purpose->setStyleSheet(QStringLiteral("color: gray;"));

    QLabel* audience = about_label(QStringLiteral("Created for Technicians and Engineers."), about);

    // Space above and below each label, as pairs that add up between neighbours.
    column->addSpacing(20);
    column->addWidget(name);
    column->addSpacing(5 + 2);
    column->addWidget(version);
    column->addSpacing(2 + 2);
    column->addWidget(purpose);
    column->addSpacing(2 + 10);
    column->addWidget(audience);
    column->addStretch();

    // 150 and 80 are half the size given to resize() above, so they must change together. A main
    // window at x 100 and 900 wide gives 100 + 450 - 150 = 400.
    about->move(x() + width() / 2 - 150, y() + height() / 2 - 80);
    about->show();
}
