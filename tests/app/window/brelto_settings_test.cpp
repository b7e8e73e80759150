/*
 * Checks that the window's settings survive a save and a load, that bad or locked files are
 * handled without loss, and that port search, address lookup, About and the icon search behave. A
 * test usually puts brelto_config.json into a temporary working directory, builds a BreltoApp that
 * loads it, drives controls by object name, closes the window to make it save, and compares the
 * file as text. Cases that change a process limit or need standard output run in a child process,
 * whose role name main() maps to a function. The file is named by a relative path, so a
 * TempWorkdir has to exist before the window does.
 */
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/switch_button.h"
#include "core/base/unique_fd.h"
#include "core/base/write_signals.h"
#include "support/app_test_main.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

// The three raw literals join into one line without a line break. Tests compare the whole text, so
// member order, spacing and the missing newline at the end all count.
const char* const first_run_line =
    R"({"mode": "Serial", "com_port": "", "baudrate": "115200", "bytesize": "8", )"
    R"("parity": "None", "ip": "", "port": "", "tcp_mode": "Server", "autoscroll": true, )"
    R"("display_format": "HEX", "append_crlf": true})";

// Gives the bytes unchanged. A file that cannot be opened gives an empty string, so a missing file
// shows up as a failed comparison and not as an exception.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The stream is a temporary that dies at the end of the statement, so
// the text is flushed and the file closed before a window or child process opens it.
void write_file(const char* path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Child process: a window whose save must fail halfway, because the file size limit is smaller
// than the settings line.
int run_window_whose_save_fails()
{
    ignore_write_signals(); // as the program does: the write then fails with EFBIG
    // Soft and hard limit are both 40 bytes, and a lowered hard limit stays for the life of an
    // ordinary process, which is why this runs in a child. The limit counts for regular files
    // only, so the error message still gets through the pipe to the parent.
    const rlimit limit{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BreltoApp app;
    app.show();
    app.close();
    return 0;
}

// Child process: a window opened and closed at once, so that it saves.
int run_window_closed_at_once()
{
    BreltoApp app;
    app.show();
    app.close();
    return 0;
}

// Child process: prints where the program finds its icon.
int print_resource_path()
{
    // Nothing follows the path, not even a newline, because the parent compares the whole output
    // with it.
    std::printf("%s", qPrintable(BreltoApp::resource_path(QStringLiteral("app_icon.ico"))));
    return 0;
}

// Runs the window in a child process in the working directory; gives what it printed.
QString standard_output_of_child_window(const char* kind)
{
    // A timeout of 20 seconds, a crash and a nonzero exit code all give the same fixed text. No
    // test expects that text, so the caller's comparison fails and shows it. Output is read only
    // after the child has ended, so it is complete.
    QProcess child_window;
    start_child_role(child_window, kind);
    if (!child_window.waitForFinished(20000) || child_window.exitStatus() != QProcess::NormalExit
        || child_window.exitCode() != 0)
        return QStringLiteral("the child window failed");
    return QString::fromUtf8(child_window.readAllStandardOutput());
}

// A reader that waits on a FIFO for a writer is let go after a while, so that a fault shows as a
// failed comparison, not a hung test.
class FifoRescue {
public:
    // The thread polls every 10 ms until it is told to stop or five seconds have passed. It holds
    // a pointer to this object, so the object must outlive it; the destructor sees to that by
    // joining.
    explicit FifoRescue(std::filesystem::path fifo)
        : _thread([fifo = std::move(fifo), this] {
              // The steady clock keeps the five seconds right even if the system time is changed
              // during the test.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!_done && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              // Opening the write end releases a reader that is blocked in its own open. With
              // O_NONBLOCK this open fails at once when no reader is there, so the rescue thread
              // cannot get stuck itself.
              if (!_done)
                  UniqueFd writer{::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
          })
    {
    }
    ~FifoRescue()
    {
        // The flag must be set before the join. In the other order the destructor would sit out
        // the rest of the five seconds; this way it waits for about one 10 ms sleep at most.
        _done = true;
        _thread.join();
    }
    // A copy would leave the running thread pointing at the first object's flag, so copying is
    // ruled out.
    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;

private:
    // Must stay declared before _thread. Members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> _done{false};
    std::thread _thread;
};

} // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data is not a
// test itself: it fills the table of rows for the slot of the same name without that ending.
class BreltoSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void first_run_writes_the_known_line();
    void every_member_survives_a_restart();
    void a_file_with_only_the_mode_opens_that_panel();
    void a_mode_of_another_spelling_works_as_tcp_and_goes_back_as_it_came();
    void load_failures_are_logged_and_keep_what_was_applied();
    void a_saved_no_ports_entry_is_refused_by_connect();
    void a_failed_save_is_reported_and_keeps_the_old_file();
    void a_file_that_failed_to_load_is_kept_beside_before_the_save();
    void search_lists_the_ports_present();
    void my_ip_fills_the_address_or_says_why_not();
    void about_opens_a_centred_window_per_click();
    void icon_is_found_beside_the_program_or_installed();
    void only_a_regular_file_of_sane_size_is_read_data();
    void only_a_regular_file_of_sane_size_is_read();
    void saving_keeps_a_read_only_file_and_follows_links_data();
    void saving_keeps_a_read_only_file_and_follows_links();
};

// With no settings file present, the window starts from its defaults, and closing it writes them
// all out. The result must match first_run_line byte for byte.
void BreltoSettingsTest::first_run_writes_the_known_line()
{
    TempWorkdir workdir;
    {
        // The inner block destroys the window before the file is read, so the check sees what is
        // left after the program's window is gone.
        BreltoApp app;
        app.show();
        app.close();
    }
    QCOMPARE(read_file("brelto_config.json"), std::string(first_run_line));
}

// Sets every saved control to something other than its default, closes, and opens a second window
// on the file. A member that was not saved, or not loaded, would come back as its default and fail
// its comparison.
void BreltoSettingsTest::every_member_survives_a_restart()
{
    TempWorkdir workdir;
    // Each part needs a different kind of escape in JSON: a letter beyond ASCII, quotes, a
    // backslash followed by a plain b, a character beyond 16 bits and a control character.
    const QString odd_port = QStringLiteral("COM\u00DC \"q\" \\b \U0001F600 \x01");
    {
        BreltoApp app;
        QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
        child<QComboBox>(app, "cb_com_port")->setCurrentText(odd_port);
        // 250000 is not in the box's list, so this also shows that free text is kept, as does the
        // lower-case "mark" for the parity below.
        child<QComboBox>(app, "cb_baudrate")->setCurrentText(QStringLiteral("250000"));
        child<QComboBox>(app, "cb_bytesize")->setCurrentText(QStringLiteral("7"));
        child<QComboBox>(app, "cb_parity")->setCurrentText(QStringLiteral("mark"));
        child<QLineEdit>(app, "entry_ip")->setText(QStringLiteral("localhost"));
        // The leading blank and the leading zero must both come back. A port that passed through a
        // number on its way to the file would return as 5020.
        child<QLineEdit>(app, "entry_port")->setText(QStringLiteral(" 05020"));
        // The switch starts on, as Server, so one click makes it Client. The two check boxes also
        // start on, and their clicks turn them off.
        child<SwitchButton>(app, "tcp_mode_switch")->click();
        child<QCheckBox>(app, "chk_autoscroll")->click();
        child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
        child<QCheckBox>(app, "chk_crlf")->click();
        app.close();
    }
    const std::string saved = read_file("brelto_config.json");
    // Where char is signed, a byte of 0x80 or more is negative and fails the first comparison;
    // where it is unsigned, it fails the second. Control characters, a newline among them, fail
    // too.
    for (char c : saved)
        QVERIFY2(c >= 0x20 && c < 0x7F, "the file is pure ASCII");
    // The character U+1F600 becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten
    // bits 0x3D give d83d and whose lower ten bits 0x200 give de00. The doubled backslashes here
    // stand for single ones in the file.
    const char* const escaped_port =
        "\"com_port\": \"COM\\u00dc \\\"q\\\" \\\\b \\ud83d\\ude00 \\u0001\"";
    QVERIFY2(saved.find(escaped_port) != std::string::npos, saved.c_str());

    // This second window takes its state from the file alone, as the first one no longer exists.
    BreltoApp app;
    app.show();
    QCOMPARE(app.current_mode(), QStringLiteral("TCP/IP"));
    QVERIFY(child<QRadioButton>(app, "rb_tcp")->isChecked());
    QVERIFY(child<QFrame>(app, "tcp_config_frame")->isVisible());
    auto* port = child<QComboBox>(app, "cb_com_port");
    QCOMPARE(port->currentText(), odd_port);
    QCOMPARE(port->count(), 1); // the saved port is the list's only entry
    QCOMPARE(child<QComboBox>(app, "cb_baudrate")->currentText(), QStringLiteral("250000"));
    QCOMPARE(child<QComboBox>(app, "cb_bytesize")->currentText(), QStringLiteral("7"));
    QCOMPARE(child<QComboBox>(app, "cb_parity")->currentText(), QStringLiteral("mark"));
    QCOMPARE(child<QLineEdit>(app, "entry_ip")->text(), QStringLiteral("localhost"));
    QCOMPARE(child<QLineEdit>(app, "entry_port")->text(), QStringLiteral(" 05020"));
    QCOMPARE(app.tcp_mode_var(), QStringLiteral("Client"));
    QVERIFY(!child<SwitchButton>(app, "tcp_mode_switch")->isChecked());
    QVERIFY(!app.autoscroll_var());
    QCOMPARE(app.display_format_var(), QStringLiteral("ASCII"));
    QVERIFY(!app.append_crlf_var());
    // An empty log shows that the load reported no error.
    QCOMPARE(app.log_view()->text(), QString());
}

// Members missing from the file keep their defaults, while the one that is present takes effect,
// down to the panel that is shown.
void BreltoSettingsTest::a_file_with_only_the_mode_opens_that_panel()
{
    TempWorkdir workdir;
    write_file("brelto_config.json", R"({"mode": "TCP/IP"})");
    BreltoApp app;
    app.show();
    QVERIFY(child<QFrame>(app, "tcp_config_frame")->isVisible());
    QVERIFY(!child<QFrame>(app, "serial_config_frame")->isVisible());
    QCOMPARE(child<QComboBox>(app, "cb_baudrate")->currentText(), QStringLiteral("115200"));
    QCOMPARE(app.tcp_mode_var(), QStringLiteral("Server"));
    QVERIFY(app.autoscroll_var() && app.append_crlf_var());
    // The window still exists when the file is read below, so close() must have finished writing
    // by the time it returns. The search must give exactly 1: position 0 is the opening brace, and
    // "mode" has to be the first member.
    app.close();
    // Saving writes every member again.
    QVERIFY(read_file("brelto_config.json").find(R"("mode": "TCP/IP", "com_port": "")") == 1);
}

// The mode is compared with regard to case. "serial" is therefore not "Serial": the TCP panel
// opens, neither radio button is checked, and the text is saved again unchanged.
void BreltoSettingsTest::a_mode_of_another_spelling_works_as_tcp_and_goes_back_as_it_came()
{
    TempWorkdir workdir;
    write_file("brelto_config.json", R"({"mode": "serial"})");
    {
        BreltoApp app;
        app.show();
        QCOMPARE(app.current_mode(), QStringLiteral("serial"));
        QVERIFY(child<QFrame>(app, "tcp_config_frame")->isVisible());
        QVERIFY(!child<QRadioButton>(app, "rb_serial")->isChecked());
        QVERIFY(!child<QRadioButton>(app, "rb_tcp")->isChecked());
        press_connect(app); // the TCP panel's check, not the serial one's
        QCOMPARE(log_lines(app), QStringList{QStringLiteral("Error: Enter IP and Port.")});
        app.close();
    }
    QVERIFY(read_file("brelto_config.json").starts_with(R"({"mode": "serial", "com_port": "")"));
}

// A load stops at the first fault and logs one line. What was applied before the fault stays, and
// what comes after it keeps its default.
void BreltoSettingsTest::load_failures_are_logged_and_keep_what_was_applied()
{
    struct Case {
        const char* name;
        std::string file;
        const char* error_part;
        const char* mode_after;
    };
    // The first three files fail before any member is applied, so the mode stays Serial. In the
    // last one the number in baudrate stops the load after the mode was set, so the mode changes
    // but ip stays empty. The byte 0xFF never occurs in valid UTF-8.
    const Case cases[] = {
        {"not JSON", "mode = TCP/IP", "Error loading config: [json.exception.parse_error.101]",
            "Serial"},
        {"not an object", R"(["TCP/IP"])", "type must be object, but is array", "Serial"},
        {"not UTF-8", "{\"mode\": \"TCP/IP\", \"ip\": \"\xFF\"}", "UTF-8", "Serial"},
        // The mode is applied before the bad member, but the panel is not switched to it.
        {"wrong member type", R"({"mode": "TCP/IP", "baudrate": 9600, "ip": "10.0.0.1"})",
            "type must be string, but is number", "TCP/IP"},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps one case's files from the next. It is declared
        // before the window, so the window is destroyed first, while the directory is still there.
        TempWorkdir workdir;
        write_file("brelto_config.json", c.file);
        BreltoApp app;
        app.show();
        const QStringList lines = log_lines(app);
        QVERIFY2(lines.size() == 1 && lines[0].startsWith(QStringLiteral("Error loading config: "))
                && lines[0].contains(QLatin1String(c.error_part)),
            c.name);
        // A load error is logged as a status line, with the same tag as other program messages.
        QCOMPARE(app.log_view()->runs().back().tag, LogTag::info);
        QCOMPARE(app.current_mode(), QString::fromLatin1(c.mode_after));
        QVERIFY2(child<QFrame>(app, "serial_config_frame")->isVisible(), c.name);
        QCOMPARE(child<QComboBox>(app, "cb_baudrate")->currentText(), QStringLiteral("115200"));
        QCOMPARE(child<QLineEdit>(app, "entry_ip")->text(), QString());
    }
}

// The text that an empty port search puts into the box can end up in the file. Loaded again, it is
// an ordinary list entry, so Connect has to recognise it by its text and refuse it.
void BreltoSettingsTest::a_saved_no_ports_entry_is_refused_by_connect()
{
    TempWorkdir workdir;
    write_file("brelto_config.json", R"({"com_port": "No ports found"})");
    BreltoApp app;
    app.show();
    auto* port = child<QComboBox>(app, "cb_com_port");
    QCOMPARE(port->count(), 1);
    QCOMPARE(port->itemText(0), QStringLiteral("No ports found"));
    QTest::mouseClick(child<QPushButton>(app, "btn_connect"), Qt::LeftButton);
    QCOMPARE(log_lines(app), QStringList{QStringLiteral("Error: Select a valid COM port.")});
    // The caption has not changed, so the refused attempt did not count as a connection.
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Connect"));
}

// The child inherits this working directory and so finds old_file. Its save breaks off at the size
// limit, and the old file must survive whole.
void BreltoSettingsTest::a_failed_save_is_reported_and_keeps_the_old_file()
{
    TempWorkdir workdir;
    // These 31 bytes fit under the child's limit of 40, but the full settings line it tries to
    // save does not.
    const std::string old_file = R"({"mode": "TCP/IP", "port": "7"})";
    write_file("brelto_config.json", old_file);

    QProcess child_window;
    start_child_role(child_window, "save_fails");
    QVERIFY(child_window.waitForFinished(20000));
    QCOMPARE(child_window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child_window.exitCode(), 0);
    // The comparison covers the whole output, so anything else the child prints also fails the
    // test. "File too large" is the system's text for EFBIG.
    QCOMPARE(QString::fromUtf8(child_window.readAllStandardOutput()),
        QStringLiteral("Failed to save settings: File too large\n"));
    QCOMPARE(read_file("brelto_config.json"), old_file);
    // One entry means the settings file alone: a partly written temporary file must not stay
    // behind.
    QCOMPARE(std::distance(std::filesystem::directory_iterator(workdir.path()), {}), 1);
}

// A file that could not be loaded would be lost when the window saves its defaults over it. The
// text is therefore first kept under a free name: .bad, then .1.bad, then .2.bad.
void BreltoSettingsTest::a_file_that_failed_to_load_is_kept_beside_before_the_save()
{
    namespace fs = std::filesystem;
    TempWorkdir workdir;
    struct Round {
        std::string file;
        const char* kept_as; // an earlier copy keeps its name and its text
        const char* error_part;
    };
    // 1e999999 is well-formed JSON but too large for a double, so it fails as a number overflow
    // and not as a syntax error. The third round has it inside an array, where it must stop the
    // load as well.
    const Round rounds[] = {
        {R"({"mode": 1e999999})", "brelto_config.json.bad", "number overflow"},
        {"mode = TCP/IP", "brelto_config.json.1.bad", "parse_error"},
        {R"({"mode": [1e999999]})", "brelto_config.json.2.bad", "number overflow"},
    };
    // The rounds share one directory on purpose: each finds the copies of the rounds before it and
    // has to pick the next name.
    for (const Round& round : rounds) {
        write_file("brelto_config.json", round.file);
        {
            BreltoApp app;
            app.show();
            const QStringList lines = log_lines(app);
            QVERIFY2(lines.size() == 1
                    && lines[0].startsWith(QStringLiteral("Error loading config: "))
                    && lines[0].contains(QLatin1String(round.error_part)),
                qPrintable(lines.join(QLatin1Char('|'))));
            app.close();
        }
        // Nothing was applied from the bad file, so the save writes the same line as a first run.
        QCOMPARE(read_file("brelto_config.json"), std::string(first_run_line));
        QCOMPARE(read_file(round.kept_as), round.file);
    }
    QCOMPARE(read_file("brelto_config.json.bad"), rounds[0].file);
    QCOMPARE(read_file("brelto_config.json.1.bad"), rounds[1].file);
    // Four entries: the settings file and its three copies.
    QCOMPARE(std::distance(fs::directory_iterator(workdir.path()), {}), 4);

    // A file that is left as it is needs no copy: none stays behind.
    TempWorkdir locked;
    // The relative name now means the file in the second temporary directory, so the copies made
    // above do not count here.
    write_file("brelto_config.json", rounds[0].file);
    fs::permissions("brelto_config.json", fs::perms::owner_read);
    // The save is refused in a child because the message goes to standard output, which the parent
    // can then compare.
    QCOMPARE(standard_output_of_child_window("close_at_once"),
        QStringLiteral("Failed to save settings: Permission denied\n"));
    QCOMPARE(read_file("brelto_config.json"), rounds[0].file);
    QCOMPARE(std::distance(fs::directory_iterator(locked.path()), {}), 1);
}

// A search replaces the whole list, the saved port included, and selects the first port found.
// With none found, a placeholder text becomes the only entry.
void BreltoSettingsTest::search_lists_the_ports_present()
{
    TempWorkdir workdir;
    write_file("brelto_config.json", R"({"com_port": "/dev/ttySAVED"})");
    BreltoApp app;
    app.show();
    auto* port = child<QComboBox>(app, "cb_com_port");

    QStringList present = {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyACM1")};
    // The lister holds a reference to present, so clearing that list further down changes what the
    // next search finds without setting a new lister.
    app.set_port_lister([&present] { return present; });
    QTest::mouseClick(child<QPushButton>(app, "btn_search_com"), Qt::LeftButton);
    QCOMPARE(port->count(), 2);
    QCOMPARE(port->itemText(1), QStringLiteral("/dev/ttyACM1"));
    QCOMPARE(port->currentText(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(log_lines(app).last(), QStringLiteral("Found 2 COM ports."));

    present.clear();
    QTest::mouseClick(child<QPushButton>(app, "btn_search_com"), Qt::LeftButton);
    QCOMPARE(port->count(), 1);
    QCOMPARE(port->currentText(), QStringLiteral("No ports found"));
    // The log counts the ports and not the entries: it says 0 although the box holds one line, the
    // placeholder.
    QCOMPARE(log_lines(app).last(), QStringLiteral("Found 0 COM ports."));
    QTest::mouseClick(child<QPushButton>(app, "btn_connect"), Qt::LeftButton);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Error: Select a valid COM port."));
}

void BreltoSettingsTest::my_ip_fills_the_address_or_says_why_not()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
    auto* ip = child<QLineEdit>(app, "entry_ip");

    // Towards a loopback target the machine's own address is the loopback address too, so the
    // result is the same on every machine and needs no network.
    app.set_ip_lookup_target("127.0.0.1");
    QTest::mouseClick(child<QPushButton>(app, "btn_my_ip"), Qt::LeftButton);
    QCOMPARE(ip->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(log_lines(app).last(), QStringLiteral("Local IP determined: 127.0.0.1"));

    // The marker text shows that a failed lookup leaves the field alone and does not empty it.
    ip->setText(QStringLiteral("typed"));
    app.set_ip_lookup_target("255.255.255.255"); // refused by the system, nothing is sent
    QTest::mouseClick(child<QPushButton>(app, "btn_my_ip"), Qt::LeftButton);
    QCOMPARE(ip->text(), QStringLiteral("typed"));
    QCOMPARE(log_lines(app).last(), QStringLiteral("Could not determine IP: Permission denied"));
}

// Two clicks must give two separate windows, both children of the main window. The first one is
// then checked for position, spoken text and layout.
void BreltoSettingsTest::about_opens_a_centred_window_per_click()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    // Away from the screen's corner, a position worked out without the main window's own x and y
    // would be wrong and fail below.
    app.move(37, 51);
    auto* about_button = child<QPushButton>(app, "btn_about");
    QTest::mouseClick(about_button, Qt::LeftButton);
    QTest::mouseClick(about_button, Qt::LeftButton);
    const auto windows = app.findChildren<QWidget*>(QStringLiteral("about_window"));
    QCOMPARE(windows.size(), 2);

    QWidget* about = windows.first();
    QVERIFY(about->isVisible());
    QVERIFY(about->isWindow());
    QVERIFY(about->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(about->windowModality(), Qt::NonModal);
    QCOMPARE(about->parentWidget(), &app);
    QCOMPARE(about->windowTitle(), QStringLiteral("About Brelto"));
    QCOMPARE(about->size(), QSize(300, 160));
    // 150 and 80 are half of About's 300 by 160. With the main window at (37, 51) and 950 by 700
    // in size, About belongs at x = 37 + 475 - 150 = 362 and y = 51 + 350 - 80 = 321.
    QCOMPARE(
        about->pos(), QPoint(app.x() + app.width() / 2 - 150, app.y() + app.height() / 2 - 80));

    // What a screen reader reads out, in order.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(about);
    QStringList spoken;
    for (int i = 0; i < window->childCount(); ++i)
        spoken << window->child(i)->text(QAccessible::Name);
    QCOMPARE(spoken,
        QStringList({"Brelto", "Version 1.0.0", "Traffic sniffer for Serial & TCP/IP protocols",
            "Created for Technicians and Engineers."}));
    // Each line stands below the one before, whole: inside the window and not cut short.
    const auto labels = about->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 4);
    QVERIFY(labels[0]->font().bold());
    QCOMPARE(labels[0]->font().pointSize(), 22);
    QCOMPARE(labels[1]->font().pointSize(), 14);
    QCOMPARE(labels[2]->palette().color(QPalette::WindowText), QColor("gray"));
    for (int i = 0; i < 4; ++i) {
        const QString line = labels[i]->text();
        // For the first label i == 0 decides the condition, so index -1 is never read. bottom() is
        // the last row inside a label: one at y 10 with height 20 ends at 29, and the next may
        // start at 30.
        QVERIFY2(i == 0 || labels[i]->y() >= labels[i - 1]->geometry().bottom(), qPrintable(line));
        QVERIFY2(about->rect().contains(labels[i]->geometry()), qPrintable(line));
        QVERIFY2(
            labels[i]->fontMetrics().horizontalAdvance(line) <= labels[i]->contentsRect().width()
                && labels[i]->fontMetrics().height() <= labels[i]->contentsRect().height(),
            qPrintable(line));
    }

    // The main window keeps working while About is open.
    QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
    QCOMPARE(app.current_mode(), QStringLiteral("TCP/IP"));
}

// The search depends on where the executable lies, so the installed layout is tested by copying
// this test program into such a tree and starting the copy.
void BreltoSettingsTest::icon_is_found_beside_the_program_or_installed()
{
    // In the build tree the icon sits beside the program, and the window wears it.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/app_icon.ico");
    QCOMPARE(BreltoApp::resource_path(QStringLiteral("app_icon.ico")), beside);
    {
        TempWorkdir workdir;
        BreltoApp app;
        QVERIFY(!app.windowIcon().isNull());
        QVERIFY(app.windowIcon().availableSizes().contains(QSize(16, 16)));
    }

    // Installed: bin/ holds the program, share/brelto/ its resources. With neither, the working
    // directory stands in.
    TempWorkdir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    std::filesystem::create_directories(prefix.path() / "share/brelto");
    const auto program = prefix.path() / "bin/brelto_settings_test";
    std::filesystem::copy_file(QCoreApplication::applicationFilePath().toStdString(), program);
    // Runs the given executable in the resource_path role with /tmp as its working directory,
    // which makes the fallback path known. The result of the wait is not looked at: a child that
    // fails prints no path, and the comparison fails.
    auto resource_path_seen_by = [&](const std::filesystem::path& executable) {
        QProcess child_program;
        child_program.setWorkingDirectory(QStringLiteral("/tmp"));
        start_child_role(child_program, "resource_path", std::nullopt,
            QString::fromStdString(executable.string()));
        child_program.waitForFinished(20000);
        return QString::fromUtf8(child_program.readAllStandardOutput());
    };
    // This must run before the icon is copied. The share/brelto directory already exists but is
    // empty, so it is the file that decides, not its directory.
    QCOMPARE(resource_path_seen_by(program), QStringLiteral("/tmp/app_icon.ico"));
    std::filesystem::copy_file(beside.toStdString(), prefix.path() / "share/brelto/app_icon.ico");
    QCOMPARE(resource_path_seen_by(program),
        QString::fromStdString((prefix.path() / "share/brelto/app_icon.ico").string()));
}

// kind chooses what the test puts in place of the settings file; log is the one line the window
// must then show.
void BreltoSettingsTest::only_a_regular_file_of_sane_size_is_read_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("log");

    QTest::newRow("FIFO") << "fifo"
                          << "Error loading config: Not a regular file";
    QTest::newRow("link to /dev/zero") << "zero"
                                       << "Error loading config: Not a regular file";
    QTest::newRow("directory") << "directory"
                               << "Error loading config: Is a directory";
    QTest::newRow("300 MiB file") << "huge"
                                  << "Error loading config: File too large";
}

void BreltoSettingsTest::only_a_regular_file_of_sane_size_is_read()
{
    QFETCH(QString, kind);
    QFETCH(QString, log);
    TempWorkdir workdir;
    const char* const path = "brelto_config.json";
    // Only the FIFO row fills this. The other kinds cannot make an open wait for a partner.
    std::optional<FifoRescue> rescue;
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(path, 0644), 0);
        rescue.emplace(workdir.path() / path);
    } else if (kind == QLatin1String("zero")) {
        // The check must look at the link's target: /dev/zero never ends, so reading it to the end
        // would never finish.
        std::filesystem::create_symlink("/dev/zero", path);
    } else if (kind == QLatin1String("directory")) {
        std::filesystem::create_directory(path);
    } else {
        write_file(path, R"({"mode": "TCP/IP", "x": ")");
        // 300 << 20 is 314,572,800 bytes. The text written above stays at the front, and the rest
        // reads as zeros.
        std::filesystem::resize_file(path, std::uintmax_t{300} << 20); // sparse: no disk used
    }
    BreltoApp app;
    // The rescue covers the constructor only, where the file is loaded. Resetting joins its thread
    // before the checks; for the other kinds there is nothing to reset.
    rescue.reset();
    app.show();
    QCOMPARE(log_lines(app), QStringList{log});
    QCOMPARE(app.current_mode(), QStringLiteral("Serial"));
    QVERIFY(child<QFrame>(app, "serial_config_frame")->isVisible());
    QCOMPARE(child<QComboBox>(app, "cb_baudrate")->currentText(), QStringLiteral("115200"));
}

// printed is the child's whole output. An empty text means that the save went through without a
// message.
void BreltoSettingsTest::saving_keeps_a_read_only_file_and_follows_links_data()
{
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<bool>("through_link");
    QTest::addColumn<QString>("printed");

    QTest::newRow("read-only file")
        << true << false << "Failed to save settings: Permission denied\n";
    QTest::newRow("read-only file behind a link")
        << true << true << "Failed to save settings: Permission denied\n";
    QTest::newRow("writable file behind a link") << false << true << "";
}

void BreltoSettingsTest::saving_keeps_a_read_only_file_and_follows_links()
{
    QFETCH(bool, read_only);
    QFETCH(bool, through_link);
    QFETCH(QString, printed);
    namespace fs = std::filesystem;
    TempWorkdir workdir;
    const std::string old_file = R"({"mode": "TCP/IP", "port": "7"})";
    // With a link, the real file lies in another directory, so a save that replaced the name
    // brelto_config.json would leave the real file unchanged and be noticed.
    const char* const file = through_link ? "kept/real.json" : "brelto_config.json";
    fs::create_directory("kept");
    write_file(file, old_file);
    const fs::perms permissions = read_only
        ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
        : fs::perms::owner_read | fs::perms::owner_write;
    // The permissions can only be set after the text is written, since a read-only file could not
    // be filled by write_file().
    fs::permissions(file, permissions);
    if (through_link)
        fs::create_symlink("kept/real.json", "brelto_config.json");

    QCOMPARE(standard_output_of_child_window("close_at_once"), printed);
    // The link must still be a link: saving writes to its target and does not put a new file in
    // its place.
    QCOMPARE(fs::is_symlink("brelto_config.json"), through_link);
    QCOMPARE(fs::status(file).permissions(), permissions);
    const std::string now = read_file(file);
    if (read_only)
        QCOMPARE(now, old_file);
    else
        QVERIFY2(now.starts_with(R"({"mode": "TCP/IP", "com_port": "")"), now.c_str());
}

// The same executable serves as test and as child. The names in this table must match those given
// to start_child_role().
int main(int argc, char* argv[])
{
    return run_tests_or_child_role<BreltoSettingsTest>(argc, argv,
        {{"save_fails", run_window_whose_save_fails}, {"close_at_once", run_window_closed_at_once},
            {"resource_path", print_resource_path}});
}

#include "brelto_settings_test.moc"
