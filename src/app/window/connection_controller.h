#pragma once

#include "app/feed/event_queue.h"
#include "app/window/connection_mode.h"
#include "core/base/traffic.h"
#include "core/transport/link_end.h"
#include "core/transport/send_queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QObject;
class SerialBackend;
class TcpBackend;

// The window's two transports, and the one place where the mode picks between them. Both are
// made with the window, each with a callback that holds the event queue and nothing else, so a
// worker that outlives the window reaches the queue, never the window. Whoever holds the queue
// keeps it beyond this controller: the transports stop, and let go of their workers, first.
//
// UI thread only. Each call names the mode: the window's, at the moment of the call.
class ConnectionController {
public:
    // The texts of both panels, in UTF-8, exactly as the window's controls hold them; a start
    // reads those of its mode.
    struct PanelTexts {
        std::string com_port;
        std::string baudrate;
        std::string bytesize;
        std::string parity;
        std::string ip;
        std::string port;
        std::string role; // "Server" listens; any other text connects to the peer
    };

    explicit ConnectionController(const std::shared_ptr<EventQueue>& queue);
    ~ConnectionController();
    ConnectionController(const ConnectionController&) = delete;
    ConnectionController& operator=(const ConnectionController&) = delete;

    // Starts the mode's transport. In the client role this blocks until the connection is made
    // or the system gives up.
    StartResult start(ConnectionMode mode, const PanelTexts& texts);
    // Stops the mode's transport; harmless when it is idle.
    void stop(ConnectionMode mode);
    // Hands the bytes to the mode's transport, which writes them beside the window, after the
    // sends before them; never waits for the peer.
    SendQueued send(ConnectionMode mode, Bytes bytes);
    // The same for bytes that make() gives beside the window, about expected_bytes of them.
    SendQueued send(ConnectionMode mode, std::size_t expected_bytes, SendQueue::Maker make);
    // How far the mode's queued sends have got.
    SendProgress send_progress(ConnectionMode mode);
    // From a successful start until the next stop.
    bool is_connected() const { return _connected; }
    // Runs on_end on the UI thread, in receiver's turn of the event loop, when the link of the
    // start now open ends on its own (see LinkEnd). An end that arrives after the stop of its
    // start, or after the controller has gone, is dropped. Set once, before the first start.
    void watch_link_ends(QObject* receiver, std::function<void(const LinkEnd&)> on_end);
    // The serial transport, for what only it offers: the line control.
    SerialBackend& serial() { return *_serial; }

private:
    // Where the workers post the ends they report: shared with them, so a worker that outlives
    // the controller finds no receiver rather than a dangling one.
    struct EndPost;

    template <typename Use> decltype(auto) _transport_of(ConnectionMode mode, Use&& use);
    void _watch_this_start();

    std::unique_ptr<SerialBackend> _serial;
    std::unique_ptr<TcpBackend> _tcp;
    bool _connected = false;
    std::shared_ptr<EndPost> _end_post;
    std::function<void(const LinkEnd&)> _on_link_end;
    std::uint64_t _start_number = 0; // each start and each stop counts one on
};
