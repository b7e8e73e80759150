#pragma once

#include "app/logview/log_view.h"
#include "core/base/traffic.h"
#include "core/log/log_render.h"
#include "core/log/log_store.h"
#include "core/text/timestamp.h"

#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

// What the window builds around the log, without the window: one store shared by the view and
// what writes into it, and a writer that goes the feed's way, through the log's line state, with
// traffic led by the time it came at and each write followed by appended() and, as with the
// window's Auto-Scroll on, a scroll to the end. The view is named "Traffic log" as in the window,
// and a line entry below it, as the send entry is, takes the focus on from the log.
struct LogViewHost {
    QWidget window;
    std::shared_ptr<LogStore> store = std::make_shared<LogStore>();
    LogView* view = new LogView(store, &window);
    QLineEdit* entry = new QLineEdit(&window);

    LogViewHost()
    {
        auto* column = new QVBoxLayout(&window);
        column->addWidget(view);
        column->addWidget(entry);
        view->setAccessibleName(QStringLiteral("Traffic log"));
        window.resize(900, 600);
    }

    // Shows the log and gives it the focus; false when the window was never shown.
    [[nodiscard]] bool show()
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        view->setFocus();
        return true;
    }

    // A whole status line, as the window's log_message writes it.
    void log_message(std::string_view message, LogTag tag = LogTag::info)
    {
        _line_state.log_message(message, tag, {}, *store);
        _appended();
    }

    // One chunk of traffic arriving now, shown as the display format says.
    void receive(Direction direction, std::span<const std::uint8_t> bytes,
        DisplayFormat format = DisplayFormat::hex)
    {
        _line_state.render_event(
            direction, bytes, format_timestamp(std::chrono::system_clock::now()), format, *store);
        _appended();
    }

    // Clear Log: the store is emptied and the view forgets its rows, its caret and its history.
    void clear_log() { view->clear_log(); }

private:
    void _appended()
    {
        view->appended();
        view->scroll_to_end();
    }

    LogLineState _line_state;
};
