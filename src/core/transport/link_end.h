#pragma once

#include <cstdint>
#include <functional>
#include <string>

// How a connection ended without stop(): the device went, a read failed, the peer reset or
// closed it. A transport reports it once, from its worker, as the worker ends on its own; stop()
// never causes one.
struct LinkEnd {
    enum class Kind : std::uint8_t {
        link_lost, // nothing more comes until the next start
        client_lost, // the server's client went wrong; the server waits for the next one
    };
    Kind kind = Kind::link_lost;
    std::string reason; // the platform's text, or a short phrase of ours
};

// Called on the transport's worker. It should only hand the end on; an exception it throws is
// swallowed.
using LinkEndCallback = std::function<void(const LinkEnd& end)>;

// The reason given when the peer ended a client connection in order.
inline constexpr const char* peer_closed_reason = "the peer closed the connection";
// The reason given when a serial device hung up with no error of its own (a pulled USB adapter).
inline constexpr const char* device_hung_up_reason = "the device hung up";
