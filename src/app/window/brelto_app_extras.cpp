/*
 * Adds the window's optional features around the log: find bar, log saving, capture, session
 * record, line options and send history, together with their menu entries and shortcuts.
 * _build_extras creates the objects that _load_extras and _save_extras work through, so it has to
 * run before either. Loading pushes the stored values into the controls, and saving reads them
 * back from the controls into _extras before writing. Two flags set by the load, _extras_found and
 * _extras_load_failed, decide whether and how the next save writes its file. Saving the log is
 * separate: save_log_as picks a path and a form, then hands the work to _log_saver, which reports
 * back through _log_saved.
 */
#include "app/logview/log_view.h"
#include "app/qt_text/utf8_qstring.h"
#include "app/window/brelto_app.h"
#include "app/window/capture_control.h"
#include "app/window/find_bar.h"
#include "app/window/line_control.h"
#include "app/window/log_saver.h"
#include "app/window/send_history.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <cstdio>

namespace {

// The window both owns the action and has it added: a shortcut works only once its action sits on
// a widget. With Qt::WindowShortcut the keys act while the window is active, whichever child has
// the focus.
QAction* new_action(const QString& text, const QKeySequence& keys, QWidget* window)
{
    auto* action = new QAction(text, window);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    window->addAction(action);
    return action;
}

} // namespace

// Nothing here shows or is stored until the user asks for it: the window keeps its layout, its
// settings file and its working directory as they are.
void BreltoApp::_build_extras()
{
    _send_history = new SendHistory(entry_send);

    _find_bar = new FindBar(textbox, log_frame);
    // The cast is unchecked, so the layout of log_frame must stay a QGridLayout. The bar takes row
    // 1, column 0.
    static_cast<QGridLayout*>(log_frame->layout())->addWidget(_find_bar, 1, 0);
    // In the tab order the bar comes after the log it searches.
    QWidget* previous = textbox;
    for (const char* name :
        {"entry_find", "btn_find_previous", "btn_find_next", "chk_match_case", "btn_find_close"}) {
        // These are object names, looked up at run time: renaming a control inside the bar
        // compiles, but findChild then returns null and the tab chain breaks there.
        auto* control = _find_bar->findChild<QWidget*>(QString::fromLatin1(name));
        setTabOrder(previous, control);
        previous = control;
    }
    // Closes the chain, so that Tab goes from the bar's last control to the display format.
    setTabOrder(previous, cb_display_format);

    _log_saver = new LogSaver(textbox, this);
    connect(_log_saver, &LogSaver::finished, this, &BreltoApp::_log_saved);
    // save_log_as asks through this callable and not the dialog itself, so another source of path
    // and form can take its place.
    _save_path_asker = [this] { return _ask_save_choice(); };
    connect(cb_display_format, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        _recorder->format_changed(display_format_from_text(to_utf8(text)));
    });
    // The signal connected above fires only on a change, so the recorder is given the starting
    // format by hand.
    _recorder->format_changed(display_format_from_text(to_utf8(display_format_var())));

    QAction* find = new_action(QStringLiteral("Find…"), QKeySequence(Qt::CTRL | Qt::Key_F), this);
    connect(find, &QAction::triggered, _find_bar, &FindBar::open);
    QAction* save =
        new_action(QStringLiteral("Save Log As…"), QKeySequence(Qt::CTRL | Qt::Key_S), this);
    connect(save, &QAction::triggered, this, &BreltoApp::save_log_as);
    QAction* next = new_action(QStringLiteral("Find Next"), QKeySequence(Qt::Key_F3), this);
    connect(next, &QAction::triggered, _find_bar, &FindBar::find_next);
    QAction* previous_match =
        new_action(QStringLiteral("Find Previous"), QKeySequence(Qt::SHIFT | Qt::Key_F3), this);
    connect(previous_match, &QAction::triggered, _find_bar, &FindBar::find_previous);
    textbox->add_menu_action(find);
    textbox->add_menu_action(save);
    _add_shortcuts();

    // The format is passed as a callable that reads the combo box at each call, so the capture
    // gets the current choice and not the one at construction.
    _capture = new CaptureControl(
        _queue, *_feed, [this] { return display_format_from_text(to_utf8(display_format_var())); },
        [this](const std::string& line) { log_message(line); }, this);
    connect(cb_display_format, &QComboBox::currentTextChanged, _capture,
        &CaptureControl::format_changed);
    textbox->add_menu_action(_capture->action());

    _record_action = new QAction(QStringLiteral("Record Session"), this);
    _record_action->setObjectName(QStringLiteral("action_record_session"));
    _record_action->setCheckable(true);
    _record_action->setToolTip(QStringLiteral(
        "Keep the session in a temporary file, for Save Log As with dates or as received bytes"));
    // toggled fires for setChecked as well as for a click, so restoring the check mark in
    // _load_extras also switches the recorder on.
    connect(
        _record_action, &QAction::toggled, this, [this](bool on) { _recorder->set_keeping(on); });
    textbox->add_menu_action(_record_action);

    _line_control = new LineControl(
        _connection.serial(), [this](const std::string& line) { log_message(line); }, this);
    textbox->add_menu_action(_line_control->action());

    connect(_find_bar, &FindBar::match_shown, this, [this] { _hold_view_for_find(true); });
    connect(_find_bar, &FindBar::closed, this, [this] { _hold_view_for_find(false); });
    // Scrolling back to the end by hand releases the hold even while the find bar is still open.
    connect(textbox, &LogView::user_scrolled, this, [this] {
        if (_find_holds_view && textbox->at_end())
            _hold_view_for_find(false);
    });
}

void BreltoApp::_add_shortcuts()
{
    _connect_action = new_action(QStringLiteral("Connect"), QKeySequence(Qt::Key_F5), this);
    connect(_connect_action, &QAction::triggered, this, &BreltoApp::toggle_connection);
    QAction* clear =
        new_action(QStringLiteral("Clear Log"), QKeySequence(Qt::CTRL | Qt::Key_L), this);
    connect(clear, &QAction::triggered, this, &BreltoApp::clear_log);
    textbox->add_menu_action(_connect_action);
    textbox->add_menu_action(clear);
    // NativeText spells the keys as the platform does, and reading them from the action keeps the
    // tooltips right if a shortcut changes.
    const auto keys_of = [](const QAction* action) {
        return action->shortcut().toString(QKeySequence::NativeText);
    };
    btn_connect->setToolTip(
        QStringLiteral("Connect or disconnect (%1)").arg(keys_of(_connect_action)));
    btn_clear->setToolTip(QStringLiteral("Clear the log (%1)").arg(keys_of(clear)));
}

// Called with true for each match shown, and with false when the bar closes or the user scrolls to
// the end. Releasing returns to the newest lines only if autoscroll is on; otherwise the view
// stays where it is.
void BreltoApp::_hold_view_for_find(bool hold)
{
    // A repeated call changes nothing: closing the bar when no match was shown does not move the
    // view.
    if (_find_holds_view == hold)
        return;
    _find_holds_view = hold;
    if (!hold && autoscroll_var())
        textbox->scroll_to_end();
}

void BreltoApp::_load_extras()
{
    const ExtrasRead read = load_extras_file(to_utf8(extras_filepath));
    _extras_found = read.found;
    _extras_load_failed = !read.outcome;
    // A failed load leaves _extras and the controls as they were; the flag set above makes the
    // next save keep the old file.
    if (!read.outcome) {
        log_message("Error loading extras: " + read.outcome.error());
        return;
    }
    _extras = read.extras;
    chk_auto_reconnect->setChecked(_extras.auto_reconnect);
    _line_control->set_options(from_utf8(_extras.stop_bits), from_utf8(_extras.flow_control));
    if (_extras.capture)
        _capture->start(from_utf8(_extras.capture_path));
    // Goes through the action and not the recorder, so the menu's check mark and the recording
    // agree.
    _record_action->setChecked(_extras.session_record);
    QStringList history;
    for (const std::string& text : _extras.send_history)
        history << from_utf8(text);
    _send_history->set_entries(history);
}

// Refreshes _extras from the controls first, then decides whether there is anything to write.
void BreltoApp::_save_extras()
{
    _extras.auto_reconnect = chk_auto_reconnect->isChecked();
    _extras.capture = _capture->capturing();
    _extras.session_record = _record_action->isChecked();
    // With no path in the capture control, the path loaded earlier stays in _extras and is written
    // back.
    if (!_capture->path().isEmpty())
        _extras.capture_path = to_utf8(_capture->path());
    _extras.stop_bits = to_utf8(_line_control->stop_bits());
    _extras.flow_control = to_utf8(_line_control->flow_control());
    _extras.send_history.clear();
    for (const QString& text : _send_history->entries())
        _extras.send_history.push_back(to_utf8(text));
    // Once a file exists it is written even when everything is back at its defaults; skipping it
    // would let the old values return at the next start.
    if (!_extras_found && _extras == Extras{})
        return; // nothing beyond the settings to keep: no file of its own
    const std::string path = to_utf8(extras_filepath);
    const auto saved = _extras_load_failed ? save_extras_file_keeping_old(path, _extras)
                                           : save_extras_file(path, _extras);
    // On failure both flags keep their values, so a later attempt still keeps the old file if the
    // load had failed.
    if (!saved) {
        std::printf("Failed to save extras: %s\n", saved.error().c_str());
        std::fflush(stdout);
        return;
    }
    // The file now holds these values: later saves in this run write it plainly, defaults
    // included.
    _extras_found = true;
    _extras_load_failed = false;
}

// The file dialog's type filter names the form; the first, the log as it shows, is the default.
BreltoApp::SaveChoice BreltoApp::_ask_save_choice()
{
    const std::pair<QString, LogForm> forms[] = {
        {QStringLiteral("As shown (*.txt)"), LogForm::as_shown},
        {QStringLiteral("Log with dates and directions (*.txt)"), LogForm::dated},
        {QStringLiteral("Received bytes only (*.bin)"), LogForm::received},
    };
    QStringList filters;
    for (const auto& [filter, form] : forms)
        filters << filter;
    // Preselects the first filter; the dialog overwrites it with the one the user picks.
    QString chosen = filters.front();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Log As"),
        QStringLiteral("brelto_log.txt"), filters.join(QStringLiteral(";;")), &chosen);
    // The form is found by comparing the whole filter text, so the same strings must serve the
    // dialog and this table.
    for (const auto& [filter, form] : forms) {
        if (filter == chosen)
            return {path, form};
    }
    return {path};
}

void BreltoApp::save_log_as()
{
    // One save at a time: a request during a running save is dropped before any dialog opens.
    if (_log_saver->saving())
        return;
    const SaveChoice choice = _save_path_asker();
    // A cancelled file dialog gives an empty path.
    if (choice.path.isEmpty())
        return;
    // Checked before the saver is called, so choosing the dated form with recording off shows the
    // explanation and leaves the chosen path untouched.
    if (choice.form != LogForm::as_shown && !_recorder->keeping()) {
        _explain_no_record();
        return;
    }
    switch (choice.form) {
    case LogForm::as_shown:
        _log_saver->save(choice.path);
        return;
    case LogForm::dated:
        _log_saver->save_record(choice.path, _recorder->record(), SessionRecord::Form::dated);
        return;
    case LogForm::received:
        _log_saver->save_record(choice.path, _recorder->record(), SessionRecord::Form::received);
        return;
    }
}

// Three outcomes arrive here: written, not written with an empty error, and not written with a
// reason. Only the last opens a box.
void BreltoApp::_log_saved(bool written, const QString& path, const QString& error)
{
    if (written || error.isEmpty())
        return; // saved, or cancelled by the user
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Save Log As"),
        QStringLiteral("The log could not be saved to %1.").arg(path), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("save_error"));
    box->setInformativeText(error);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the log goes on while the box is up; the box deletes itself when
    // closed.
    box->open();
}

// The dated and received-bytes forms come from the session's record, which the user turns on:
// without it there is nothing to write them from, and no file is made.
void BreltoApp::_explain_no_record()
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Save Log As"),
        QStringLiteral("The session is not being recorded."), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("save_no_record"));
    box->setInformativeText(QStringLiteral(
        "Turn on \"Record Session\" in the log's menu: from then on the log can also be saved "
        "with dates and directions, or as the received bytes only."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
