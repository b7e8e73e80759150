#include "app/qt_text/utf8_qstring.h"
#include "app/window/brelto_app.h"
#include "core/settings/settings_file.h"
#include "core/transport/local_address.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QVBoxLayout>

#include <cstdio>

// The controls that show the members of the settings file, as the window holds them, and the
// window itself for the two values it keeps (the mode and the TCP role), which buttons follow.
struct SettingsControls {
    BreltoApp* window;
    QComboBox* com_port;
    QComboBox* baudrate;
    QComboBox* bytesize;
    QComboBox* parity;
    QLineEdit* ip;
    QLineEdit* port;
    QComboBox* display_format;
    QCheckBox* autoscroll;
    QCheckBox* append_crlf;

    static SettingsControls of(BreltoApp& window)
    {
        return {&window, window.cb_com_port, window.cb_baudrate, window.cb_bytesize,
            window.cb_parity, window.entry_ip, window.entry_port, window.cb_display_format,
            window.chk_autoscroll, window.chk_crlf};
    }
};

namespace {

// How the window shows one member of the settings file: what it shows now, and how to show a
// value read from the file.
template <typename T> struct ControlBinding {
    T Settings::*member;
    T (*shown)(const SettingsControls&);
    void (*show)(const SettingsControls&, const T&);
};

// The text a combo box or an entry holds.
QString text_in(const QComboBox& box)
{
    return box.currentText();
}

QString text_in(const QLineEdit& entry)
{
    return entry.text();
}

void set_text_in(QComboBox& box, const QString& text)
{
    box.setCurrentText(text);
}

void set_text_in(QLineEdit& entry, const QString& text)
{
    entry.setText(text);
}

// A member shown as the text of a combo box or an entry, the control given as a member of
// SettingsControls.
template <auto control>
constexpr ControlBinding<std::string> text_control(std::string Settings::*member)
{
    return {member,
        [](const SettingsControls& controls) { return to_utf8(text_in(*(controls.*control))); },
        [](const SettingsControls& controls, const std::string& value) {
            set_text_in(*(controls.*control), from_utf8(value));
        }};
}

template <auto control> constexpr ControlBinding<bool> check_box(bool Settings::*member)
{
    return {member,
        [](const SettingsControls& controls) { return (controls.*control)->isChecked(); },
        [](const SettingsControls& controls, const bool& value) {
            (controls.*control)->setChecked(value);
        }};
}

// The control that shows each member of the settings file. The mode and the TCP role are values
// the window keeps, shown by buttons that follow them; a port read from the file becomes the one
// port in the list, whether or not the system has it now.
constexpr ControlBinding<std::string> text_controls[] = {
    {&Settings::mode,
        [](const SettingsControls& controls) { return to_utf8(controls.window->current_mode()); },
        [](const SettingsControls& controls, const std::string& value) {
            controls.window->set_current_mode(from_utf8(value));
        }},
    {&Settings::com_port,
        [](const SettingsControls& controls) { return to_utf8(controls.com_port->currentText()); },
        [](const SettingsControls& controls, const std::string& value) {
            controls.com_port->clear();
            controls.com_port->addItem(from_utf8(value));
            controls.com_port->setCurrentText(from_utf8(value));
        }},
    text_control<&SettingsControls::baudrate>(&Settings::baudrate),
    text_control<&SettingsControls::bytesize>(&Settings::bytesize),
    text_control<&SettingsControls::parity>(&Settings::parity),
    text_control<&SettingsControls::ip>(&Settings::ip),
    text_control<&SettingsControls::port>(&Settings::port),
    {&Settings::tcp_mode,
        [](const SettingsControls& controls) { return to_utf8(controls.window->tcp_mode_var()); },
        [](const SettingsControls& controls, const std::string& value) {
            controls.window->set_tcp_mode_var(from_utf8(value));
        }},
    text_control<&SettingsControls::display_format>(&Settings::display_format),
};

constexpr ControlBinding<bool> switch_controls[] = {
    check_box<&SettingsControls::autoscroll>(&Settings::autoscroll),
    check_box<&SettingsControls::append_crlf>(&Settings::append_crlf),
};

// The binding of a member; every member has one.
constexpr const ControlBinding<std::string>* binding_of(std::string Settings::*member)
{
    for (const auto& binding : text_controls)
        if (binding.member == member)
            return &binding;
    return nullptr;
}

constexpr const ControlBinding<bool>* binding_of(bool Settings::*member)
{
    for (const auto& binding : switch_controls)
        if (binding.member == member)
            return &binding;
    return nullptr;
}

constexpr bool every_member_has_a_control()
{
    bool bound = true;
    for_each_settings_member(
        [&](const auto& member) { bound = bound && binding_of(member.value) != nullptr; });
    return bound;
}
static_assert(every_member_has_a_control());

QLabel* about_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

void BreltoApp::_load_config()
{
    const SettingsRead read = load_settings_file(to_utf8(config_filepath));
    const SettingsControls controls = SettingsControls::of(*this);
    for_each_settings_member([&](const auto& member) {
        if (const auto& value = read.*member.read)
            binding_of(member.value)->show(controls, *value);
    });
    _config_load_failed = !read.outcome;
    if (!read.outcome) {
        log_message("Error loading config: " + read.outcome.error());
        return;
    }
    on_mode_change();
}

void BreltoApp::_save_config()
{
    Settings settings;
    const SettingsControls controls = SettingsControls::of(*this);
    for_each_settings_member([&](const auto& member) {
        settings.*member.value = binding_of(member.value)->shown(controls);
    });
    // A file that failed to load may hold what the user wrote by hand: it is kept beside, once.
    const std::string path = to_utf8(config_filepath);
    const auto saved = _config_load_failed ? save_settings_file_keeping_old(path, settings)
                                           : save_settings_file(path, settings);
    if (!saved) {
        // The window is going away: standard output is the one place left to say it.
        std::printf("Failed to save settings: %s\n", saved.error().c_str());
        std::fflush(stdout);
        return;
    }
    _config_load_failed = false;
}

void BreltoApp::search_com_ports()
{
    QStringList ports = _port_lister();
    const auto found = ports.size();
    if (ports.isEmpty())
        ports << QStringLiteral("No ports found");
    cb_com_port->clear();
    cb_com_port->addItems(ports);
    cb_com_port->setCurrentText(ports.first());
    log_message("Found " + std::to_string(found) + " COM ports.");
}

void BreltoApp::get_my_ip()
{
    const Result<std::string> address = local_ipv4_toward(_ip_lookup_target);
    if (!address) {
        log_message("Could not determine IP: " + address.error());
        return;
    }
    entry_ip->setText(from_utf8(*address));
    log_message("Local IP determined: " + *address);
}

void BreltoApp::show_about()
{
    // Belongs to the main window and stays above it; not modal, one more per click.
    auto* about = new QWidget(this, Qt::Window | Qt::WindowStaysOnTopHint);
    about->setObjectName(QStringLiteral("about_window"));
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(QStringLiteral("About Brelto"));
    about->resize(300, 160);
    // Escape closes it, as it would a dialog.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), about);
    connect(escape, &QShortcut::activated, about, &QWidget::close);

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

    about->move(x() + width() / 2 - 150, y() + height() / 2 - 80);
    about->show();
}
