#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/find_bar.h"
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
#include <QToolButton>

namespace {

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
    static_cast<QGridLayout*>(log_frame->layout())->addWidget(_find_bar, 1, 0);
    // In the tab order the bar comes after the log it searches.
    QWidget* previous = textbox;
    for (const char* name :
        {"entry_find", "btn_find_previous", "btn_find_next", "chk_match_case", "btn_find_close"}) {
        auto* control = _find_bar->findChild<QWidget*>(QString::fromLatin1(name));
        setTabOrder(previous, control);
        previous = control;
    }
    setTabOrder(previous, cb_display_format);

    _log_saver = new LogSaver(textbox, this);
    connect(_log_saver, &LogSaver::finished, this, &BreltoApp::_log_saved);
    _save_path_asker = [this] {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Save Log As"),
            QStringLiteral("brelto_log.txt"), QStringLiteral("Text files (*.txt);;All files (*)"));
    };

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
}

void BreltoApp::save_log_as()
{
    if (_log_saver->saving())
        return;
    const QString path = _save_path_asker();
    if (!path.isEmpty())
        _log_saver->save(path);
}

void BreltoApp::_log_saved(bool written, const QString& path, const QString& error)
{
    if (written || error.isEmpty())
        return; // saved, or cancelled by the user
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Save Log As"),
        QStringLiteral("The log could not be saved to %1.").arg(path), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("save_error"));
    box->setInformativeText(error);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
