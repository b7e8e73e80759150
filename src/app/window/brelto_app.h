#pragma once

#include "app/feed/event_queue.h"
#include "app/feed/log_feed.h"
#include "app/window/connection_controller.h"
#include "app/window/connection_mode.h"
#include "app/window/session_recorder.h"
#include "core/log/log_render.h"
#include "core/settings/extras_file.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QAction;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class CaptureControl;
class QTimer;
class FindBar;
class LineControl;
class LogSaver;
class LogView;
class SendEntry;
class SendHistory;
class SwitchButton;

// The main window: the mode and connection settings, the traffic log, the send bar and the small
// actions around them. Everything here runs on the UI thread, except on_data_received, which any
// thread may call: it only stamps the event and queues it. The transports are given a callback
// that does the same and holds only the queue, never the window, so a worker that outlives the
// window cannot reach it.
//
// The log's path: worker -> EventQueue -> LogFeed -> LogStore -> LogView. The window asks the feed
// to write its status lines and to clear.
class BreltoApp : public QWidget {
    Q_OBJECT
public:
    BreltoApp();
    ~BreltoApp() override;

    // Any thread. Takes the time now and hands the event to the UI thread, never waiting for it.
    void on_data_received(Direction direction, std::span<const std::uint8_t> raw_data);
    // Writes a whole line, after every event raised before it (see LogFeed::write_message).
    void log_message(
        std::string_view message, LogTag tag = LogTag::info, std::string_view prefix = {});
    // Writes a piece of a line, after every event raised before it.
    void log_stream(std::string_view text, LogTag tag, std::string_view prefix = {});
    void clear_log();

    void on_mode_change();
    void on_closing();
    // A resource file carried with the program: in its resource directory when it has one, else
    // in the working directory.
    static QString resource_path(const QString& relative_path);

    void toggle_connection();
    void start_connection();
    void stop_connection();
    // Hands what the send entry holds to the transport and returns at once: the bytes go out
    // beside the window, after the sends before them, and show as tx as they go.
    void send_data();
    // How far the sends handed to the transport have got; nothing while none is under way.
    SendProgress send_progress() { return _connection.send_progress(_mode.mode()); }

    void search_com_ports();
    void get_my_ip();
    void show_about();

    // The values bound to the controls: setting one changes what its control shows.
    QString current_mode() const { return _mode.text(); }
    void set_current_mode(const QString& mode);
    QString tcp_mode_var() const { return _tcp_mode; }
    void set_tcp_mode_var(const QString& role);
    QString display_format_var() const;
    bool autoscroll_var() const;
    bool append_crlf_var() const;
    bool is_connected() const { return _connection.is_connected(); }
    // After a lost link with Auto-Reconnect on: the start is tried again every second until it
    // succeeds or the user disconnects. The button still reads "Disconnect" meanwhile.
    bool reconnecting() const { return _reconnecting; }
    // Traffic bytes (rx and tx) written to the log so far: how far the log has caught up.
    std::uint64_t rendered_traffic_bytes() const { return _feed->rendered_traffic_bytes(); }
    // The queue between the transports and the log, which their callback co-owns.
    const std::shared_ptr<EventQueue>& event_queue() const { return _queue; }

    const QString config_filepath = QStringLiteral("brelto_config.json");
    // What the window offers beyond its settings, beside the settings file; written only once
    // something in it differs from the defaults, or when it was already there.
    const QString extras_filepath = QString::fromLatin1(extras_file_name);

    LogView* log_view() const { return textbox; }
    // Where My IP asks for the route (dotted IPv4). Tests point it at this machine.
    void set_ip_lookup_target(std::string target) { _ip_lookup_target = std::move(target); }
    // Where Search gets the port names from.
    void set_port_lister(std::function<QStringList()> lister) { _port_lister = std::move(lister); }
    // What was sent in this run, for Up and Down in the send entry.
    const SendHistory& send_history() const { return *_send_history; }

    // The forms Save Log As writes: the log as it shows (the default), the session since the last
    // Clear Log with each line dated and marked with its direction, or its received bytes alone.
    enum class LogForm : std::uint8_t { as_shown, dated, received };
    // What Save Log As is given: a file, and the form to write it in.
    struct SaveChoice {
        SaveChoice(QString chosen_path, LogForm chosen_form = LogForm::as_shown)
            : path(std::move(chosen_path)), form(chosen_form)
        {
        }
        QString path; // empty: cancelled
        LogForm form;
    };
    // Save Log As: asks for a file and a form, then writes the log to it in that form.
    void save_log_as();
    // Where Save Log As gets the file and the form from (the standard file dialog, whose type
    // filter names the form); an empty path cancels.
    void set_save_path_asker(std::function<SaveChoice()> asker)
    {
        _save_path_asker = std::move(asker);
    }
    const LogSaver& log_saver() const { return *_log_saver; }
    FindBar* find_bar() const { return _find_bar; }
    CaptureControl* capture() const { return _capture; }
    LineControl* line_control() const { return _line_control; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    QFrame* _build_top_frame();
    QFrame* _build_serial_config_frame();
    QFrame* _build_tcp_config_frame();
    QFrame* _build_log_frame();
    QFrame* _build_send_frame();
    QFrame* _build_bottom_frame();
    void _set_tab_order();
    void _set_connected_look(bool connected);
    void _set_mode(ModeChoice mode);
    std::optional<QString> _start_line();
    // Logs starting, starts the mode's transport with texts and logs the outcome; true when it
    // is open.
    bool _start_with(ConnectionMode mode, const ConnectionController::PanelTexts& texts,
        const QString& starting);
    ConnectionController::PanelTexts _panel_texts() const;
    void _set_icon();
    // What the window offers beyond its fixed layout: send history, find, save.
    void _build_extras();
    SaveChoice _ask_save_choice();
    void _explain_no_record();
    void _log_saved(bool written, const QString& path, const QString& error);
    void _load_extras();
    void _save_extras();
    void _add_shortcuts();
    // The link's state beside the connect button: the Auto-Reconnect box, and what became of
    // a link that ended on its own.
    void _build_link_state(QBoxLayout* connect_cell);
    void _link_ended(const LinkEnd& end);
    void _show_link_state(const QString& text);
    void _reconnect_if_asked();
    void _try_reconnect();
    // Find holds the view on its match instead of following the end, until the bar closes or
    // the user scrolls back to the end.
    void _hold_view_for_find(bool hold);

    void _appended();
    // While sends are under way: after the first second, the progress beside the Send button;
    // once they are over, nothing.
    void _watch_sending();
    void _show_send_progress();

    void _load_config();
    void _save_config();
    // What binds the settings file's members to the controls (brelto_app_actions.cpp) takes the
    // controls from here.
    friend struct SettingsControls;

    // Members die in reverse order: the queue and the feed are declared before the transports,
    // which stop (and let go of their workers) first.
    const std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
    const std::shared_ptr<LogStore> _store = std::make_shared<LogStore>();
    const std::unique_ptr<LogFeed> _feed = std::make_unique<LogFeed>(_queue, _store);
    // The transports hold the queue, not the window: a worker that stop() had to give up on may
    // raise events after the window has gone.
    ConnectionController _connection{_queue};
    // Sees every event from the first one on, and goes before the transports stop.
    const std::unique_ptr<SessionRecorder> _recorder =
        std::make_unique<SessionRecorder>(_queue, *_feed);

    ModeChoice _mode;
    QString _tcp_mode = QStringLiteral("Server");
    std::string _ip_lookup_target;
    // The settings file failed to load: the save at exit keeps a copy of it before replacing it.
    bool _config_load_failed = false;
    Extras _extras;
    bool _extras_found = false; // the extras file was there at the start
    bool _extras_load_failed = false;
    bool _find_holds_view = false;
    // What the last successful start used, for Auto-Reconnect to try again.
    struct StartedWith {
        ConnectionMode mode;
        ConnectionController::PanelTexts texts;
        QString starting; // its start line
    };
    std::optional<StartedWith> _started_with;
    bool _link_lost = false; // the open link ended on its own
    bool _reconnecting = false; // see reconnecting()
    QTimer* _reconnect_timer = nullptr;
    QAction* _connect_action = nullptr; // its text follows the connect button's
    std::function<QStringList()> _port_lister;
    SendHistory* _send_history = nullptr;
    FindBar* _find_bar = nullptr;
    LogSaver* _log_saver = nullptr;
    CaptureControl* _capture = nullptr;
    LineControl* _line_control = nullptr;
    QAction* _record_action = nullptr; // "Record Session": the record keeps while checked
    std::function<SaveChoice()> _save_path_asker;
    QTimer* _send_progress_timer = nullptr;
    QElapsedTimer _sending_since; // the start of the sends now under way

    QFrame* top_frame = nullptr;
    QFrame* mode_frame = nullptr;
    QRadioButton* rb_serial = nullptr;
    QRadioButton* rb_tcp = nullptr;
    QFrame* serial_config_frame = nullptr;
    QComboBox* cb_com_port = nullptr;
    QPushButton* btn_search_com = nullptr;
    QComboBox* cb_baudrate = nullptr;
    QComboBox* cb_bytesize = nullptr;
    QComboBox* cb_parity = nullptr;
    QFrame* tcp_config_frame = nullptr;
    QLineEdit* entry_ip = nullptr;
    QPushButton* btn_my_ip = nullptr;
    QLineEdit* entry_port = nullptr;
    SwitchButton* tcp_mode_switch = nullptr;
    QPushButton* btn_connect = nullptr;
    QCheckBox* chk_auto_reconnect = nullptr;
    QLabel* lbl_link_state = nullptr; // hidden while there is nothing to say
    QFrame* log_frame = nullptr;
    LogView* textbox = nullptr;
    QFrame* send_frame = nullptr;
    QComboBox* cb_display_format = nullptr;
    QCheckBox* chk_crlf = nullptr;
    SendEntry* entry_send = nullptr;
    QPushButton* btn_send = nullptr;
    QLabel* lbl_send_progress = nullptr; // shown while a send has lasted over a second
    QFrame* bottom_frame = nullptr;
    QPushButton* btn_clear = nullptr;
    QCheckBox* chk_autoscroll = nullptr;
    QPushButton* btn_about = nullptr;
};
