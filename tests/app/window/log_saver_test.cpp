#include "app/window/log_saver.h"

#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "core/base/system_error.h"
#include "core/base/write_signals.h"
#include "support/app_test_main.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Lines of hexadecimal traffic written straight into the store, the fast way to a big log.
void fill_store(LogView* log, std::size_t bytes)
{
    std::vector<std::uint8_t> chunk(4096);
    for (std::size_t at = 0; at < bytes; at += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<std::uint8_t>((at + i) * 7);
        log->store().write_text("12:00:00.000 ", LogTag::timestamp);
        log->store().write_hex(chunk, LogTag::rx);
        log->store().write_text("\n", LogTag::rx);
    }
    log->appended();
}

// The file size limit of this process, for the time of a test: writes beyond it fail with
// EFBIG, as they would on a full disk, and the signal that would end the process is ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &_previous);
        _signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _previous;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, _signal);
    }

private:
    rlimit _previous{};
    void (*_signal)(int);
};

// Child process, set up as the program is: a window saves a log of 1 MiB over old.txt in the
// working directory while the file size limit is 64 KiB. Prints the error the window shows.
int save_over_the_file_size_limit()
{
    ignore_write_signals();
    BreltoApp app;
    app.show();
    fill_store(app.log_view(), std::size_t{1} << 20);
    constexpr rlim_t limit_bytes = 64 * 1024;
    const rlimit limit{limit_bytes, limit_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const QString path = QDir::current().filePath(QStringLiteral("old.txt"));
    app.set_save_path_asker([path] { return path; });
    app.save_log_as();
    if (!QTest::qWaitFor([&app] { return !app.log_saver().saving(); }, 30000))
        return 3;
    auto* box = app.findChild<QMessageBox*>(QStringLiteral("save_error"));
    std::printf("%s", box ? qPrintable(box->informativeText()) : "no error shown");
    return 0;
}

} // namespace

// Save Log As in the real window: Ctrl+S, the path the file dialog would give, the file.
class LogSaverTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void a_saved_log_reads_back_as_shown();
    void control_and_ill_formed_bytes_save_as_the_log_keeps_them();
    void a_failed_save_keeps_the_old_file();
    void a_cancelled_save_leaves_no_file();
    void a_save_over_the_file_size_limit_fails_and_the_program_lives();
    void a_save_follows_a_link_and_keeps_a_read_only_file();

private:
    void save_with_keys(const QString& path);
    QStringList files() const { return QDir(_dir).entryList(QDir::Files | QDir::Hidden); }

    std::unique_ptr<TempWorkdir> _workdir;
    std::unique_ptr<BreltoApp> _app;
    QString _dir;
};

void LogSaverTest::init()
{
    _workdir = std::make_unique<TempWorkdir>();
    _dir = QString::fromStdString(_workdir->path().string());
    _app = std::make_unique<BreltoApp>();
    _app->show();
    QVERIFY(QTest::qWaitForWindowActive(_app.get()));
}

void LogSaverTest::cleanup()
{
    _app.reset();
    _workdir.reset();
}

void LogSaverTest::save_with_keys(const QString& path)
{
    _app->set_save_path_asker([path] { return path; });
    _app->activateWindow(); // back from a message box
    QVERIFY(QTest::qWaitForWindowActive(_app.get()));
    QTest::keyClick(_app.get(), Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!_app->log_saver().saving(), 30000);
}

void LogSaverTest::a_saved_log_reads_back_as_shown()
{
    LogView* log = _app->log_view();
    _app->log_message("Success: Connected successfully");
    _app->on_data_received(Direction::rx, as_bytes("\x01\x02\x0D\x0A"));
    settle();
    child<QComboBox>(*_app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    _app->on_data_received(Direction::rx, as_bytes("caf\xC3\xA9\t\xF0\x9F\x98\x80 ok\r\nno end"));
    settle();
    log->setFocus(); // an edit in the first line
    log->set_selection(0, 0);
    QTest::keyClicks(log, QStringLiteral(">> "));

    const QString path = _dir + QStringLiteral("/session.txt");
    write_file(path, "an older log"); // replaced whole
    const QString shown = log->text();
    save_with_keys(path);
    QCOMPARE(QString::fromUtf8(file_bytes(path)), shown);
    QCOMPARE(log->text(), shown); // nothing about the save in the log
    QCOMPARE(files(), QStringList{QStringLiteral("session.txt")});

    // A log of many slices, from the context menu's action.
    fill_store(log, std::size_t{24} << 20);
    const std::string all = log->store().text(0, log->store().char_count());
    QVERIFY(all.size() > 4 * LogSaver::slice_chars);
    QAction* save_action = nullptr;
    for (QAction* action : _app->actions())
        save_action = action->text() == QStringLiteral("Save Log As…") ? action : save_action;
    QVERIFY(save_action);
    QCOMPARE(save_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    const QString big = _dir + QStringLiteral("/big.log");
    _app->set_save_path_asker([big] { return big; });
    save_action->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!_app->log_saver().saving(), 30000);
    QVERIFY(file_bytes(big) == QByteArray::fromStdString(all));
    QVERIFY(!_app->findChild<QMessageBox*>(QStringLiteral("save_error")));
}

void LogSaverTest::control_and_ill_formed_bytes_save_as_the_log_keeps_them()
{
    // In text display a control character is drawn as a symbol, and bytes that are not UTF-8
    // are kept in a compact form: the file has the control characters themselves, and U+FFFD
    // for each ill-formed byte.
    child<QComboBox>(*_app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    _app->on_data_received(Direction::rx, as_bytes("a\x01\x1B\x7F\xFF\xC3(\xF0\x9F\x98\x80\n"));
    settle();
    const QString path = _dir + QStringLiteral("/binary.txt");
    save_with_keys(path);
    const QByteArray saved = file_bytes(path);
    QVERIFY2(saved.endsWith("a\x01\x1B\x7F\xEF\xBF\xBD\xEF\xBF\xBD(\xF0\x9F\x98\x80\n"),
        saved.toHex(' ').constData());
    QCOMPARE(QString::fromUtf8(saved), _app->log_view()->text());
}

void LogSaverTest::a_failed_save_keeps_the_old_file()
{
    struct Case {
        const char* name;
        const char* file; // in the test's directory
        int error; // the platform's text for it is shown
    };
    const Case cases[] = {
        {"the disk takes no more", "old.txt", EFBIG},
        {"no such directory", "missing/old.txt", ENOENT},
    };
    fill_store(_app->log_view(), std::size_t{4} << 20);
    for (const Case& c : cases) {
        const QString path = _dir + QLatin1Char('/') + QLatin1String(c.file);
        if (c.error != ENOENT)
            write_file(path, "the old log");
        const QStringList before = files();
        {
            const FileSizeLimit limit(64 * 1024);
            save_with_keys(path);
        }
        auto* box = _app->findChild<QMessageBox*>(QStringLiteral("save_error"));
        QVERIFY2(box && box->isVisible(), c.name);
        QVERIFY2(box->informativeText().contains(
                     QString::fromStdString(system_error_text(c.error)), Qt::CaseInsensitive),
            qPrintable(box->informativeText()));
        QVERIFY(box->text().contains(path));
        QCOMPARE(file_bytes(path), c.error == ENOENT ? QByteArray("<missing>") : "the old log");
        QCOMPARE(files(), before); // no partial file beside it
        box->close();
        QTRY_VERIFY(!_app->findChild<QMessageBox*>(QStringLiteral("save_error")));
    }
}

void LogSaverTest::a_cancelled_save_leaves_no_file()
{
    LogView* log = _app->log_view();
    fill_store(log, std::size_t{64} << 20);
    const QString path = _dir + QStringLiteral("/kept.txt");
    write_file(path, "the old log");
    _app->set_save_path_asker([path] { return path; });

    // Cancel on the progress dialog; then an edit in the log while the save runs.
    for (int round = 0; round < 2; ++round) {
        _app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_app.get()));
        QTest::keyClick(_app.get(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(_app->log_saver().saving());
        if (round == 0) {
            auto* progress = _app->findChild<QProgressDialog*>(QStringLiteral("save_progress"));
            QVERIFY(progress);
            progress->show(); // as it does after a moment
            QVERIFY(QTest::qWaitForWindowExposed(progress));
            QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);
        } else {
            log->setFocus();
            log->set_selection(0, 0);
            QTest::keyClick(log, Qt::Key_X);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!_app->log_saver().saving(), 30000);
        QCOMPARE(file_bytes(path), QByteArray("the old log"));
        QCOMPARE(files(), QStringList{QStringLiteral("kept.txt")});
    }
    auto* box = _app->findChild<QMessageBox*>(QStringLiteral("save_error"));
    QVERIFY(box); // the edit's, not the cancel's
    QCOMPARE(box->informativeText(), QStringLiteral("The log changed while it was being saved."));
}

void LogSaverTest::a_save_over_the_file_size_limit_fails_and_the_program_lives()
{
    const QString path = _dir + QStringLiteral("/old.txt");
    write_file(path, "the old log");
    QProcess child_window;
    start_child_role(child_window, "save_over_the_file_size_limit");
    QVERIFY(child_window.waitForFinished(40000));
    QCOMPARE(child_window.exitStatus(), QProcess::NormalExit); // not ended by SIGXFSZ
    QCOMPARE(child_window.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child_window.readAllStandardOutput()),
        QString::fromStdString(system_error_text(EFBIG)));
    QCOMPARE(file_bytes(path), QByteArray("the old log"));
    QCOMPARE(files(), QStringList{QStringLiteral("old.txt")}); // no temporary file left
}

void LogSaverTest::a_save_follows_a_link_and_keeps_a_read_only_file()
{
    namespace fs = std::filesystem;
    _app->log_message("Success: Connected successfully");
    settle();
    const QByteArray shown = _app->log_view()->text().toUtf8();
    const fs::path dir = _workdir->path();

    // Through a link: the file it points at takes the log and keeps its permissions.
    fs::create_directory(dir / "kept");
    const QString target = _dir + QStringLiteral("/kept/real.txt");
    write_file(target, "the old log");
    const fs::perms own = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(dir / "kept/real.txt", own);
    fs::create_symlink("kept/real.txt", dir / "link.txt");
    save_with_keys(_dir + QStringLiteral("/link.txt"));
    QVERIFY(!_app->findChild<QMessageBox*>(QStringLiteral("save_error")));
    QVERIFY(fs::is_symlink(dir / "link.txt"));
    QCOMPARE(file_bytes(target), shown);
    QCOMPARE(fs::status(dir / "kept/real.txt").permissions(), own);
    QCOMPARE(QDir(_dir + QStringLiteral("/kept")).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("real.txt")});

    // A file without write permission is refused in the platform's words and stays as it was.
    const QString locked = _dir + QStringLiteral("/locked.txt");
    write_file(locked, "the old log");
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read;
    fs::permissions(dir / "locked.txt", read_only);
    save_with_keys(locked);
    auto* box = _app->findChild<QMessageBox*>(QStringLiteral("save_error"));
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->informativeText(), QString::fromStdString(system_error_text(EACCES)));
    QVERIFY(box->text().contains(locked));
    QCOMPARE(file_bytes(locked), QByteArray("the old log"));
    QCOMPARE(fs::status(dir / "locked.txt").permissions(), read_only);
    QCOMPARE(files(), QStringList({QStringLiteral("link.txt"), QStringLiteral("locked.txt")}));
}

int main(int argc, char* argv[])
{
    return run_tests_or_child_role<LogSaverTest>(
        argc, argv, {{"save_over_the_file_size_limit", save_over_the_file_size_limit}});
}
#include "log_saver_test.moc"
