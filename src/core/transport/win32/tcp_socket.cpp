#include "core/transport/win32/tcp_socket.h"

// Winsock 2 comes before anything that includes windows.h without WIN32_LEAN_AND_MEAN.
#include "core/base/win32/windows_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// One caller at a time: a second caller waits in this queue until the first has gone.
constexpr int listen_backlog = 1;
// A full send buffer is looked at again this often while send_all() waits for room.
constexpr std::chrono::milliseconds recheck_room_every{100};

// Winsock is started once for the process and stays up until it ends.
Result<void> start_winsock()
{
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0)
        return windows_failure(static_cast<unsigned long>(status));
    return {};
}

Failure last_socket_failure()
{
    return windows_failure(static_cast<unsigned long>(::WSAGetLastError()));
}

// The first IPv4 address of a dotted address or a host name, with the port filled in.
Result<sockaddr_in> resolve_ipv4(std::string_view host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Its error codes are Winsock's, which the system describes as any other.
    const int status = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
    if (status != 0)
        return windows_failure(static_cast<unsigned long>(status));
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

std::string address_text(const sockaddr_in& peer)
{
    std::array<char, INET_ADDRSTRLEN> address{};
    ::inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    return std::string(address.data()) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Errors accept() passes on from a connection that failed while it waited in the queue; the
// listening socket itself is fine.
bool accept_error_is_transient(int error)
{
    switch (error) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Waits up to wait for room in the socket's send buffer; false when the socket reports an error.
bool has_room_within(SOCKET socket, std::chrono::milliseconds wait)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval limit{};
    limit.tv_sec = static_cast<long>(wait.count() / 1000);
    limit.tv_usec = static_cast<long>(wait.count() % 1000 * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    return ready >= 0 && !FD_ISSET(socket, &failed);
}

} // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : _socket(std::exchange(other._socket, invalid_socket)), _events(std::move(other._events)),
      _peer_ended(other._peer_ended)
{
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept
{
    _close();
    _socket = std::exchange(other._socket, invalid_socket);
    _events = std::move(other._events);
    _peer_ended = other._peer_ended;
    return *this;
}

TcpSocket::~TcpSocket()
{
    _close();
}

void TcpSocket::_close() noexcept
{
    if (_socket != invalid_socket)
        ::closesocket(static_cast<SOCKET>(_socket));
    _socket = invalid_socket;
    _events.reset();
}

Result<TcpSocket> TcpSocket::_adopt(Socket socket, long events)
{
    TcpSocket owned;
    owned._socket = socket;
    owned._events = UniqueHandle{::WSACreateEvent()};
    if (!owned._events)
        return last_socket_failure();
    // From here the socket does not block: a call that would returns WSAEWOULDBLOCK.
    if (::WSAEventSelect(static_cast<SOCKET>(socket), owned._events.get(), events) != 0)
        return last_socket_failure();
    return owned;
}

Result<TcpSocket> TcpSocket::listen(std::string_view host, std::uint16_t port)
{
    if (auto started = start_winsock(); !started)
        return started.failure();
    const auto address = resolve_ipv4(host, port);
    if (!address)
        return address.failure();
    const SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET)
        return last_socket_failure();
    TcpSocket sock;
    sock._socket = raw;
    // A port another program listens on must fail here, as it does elsewhere; without this
    // option Windows can let a second listener share it.
    BOOL exclusive = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
        sizeof exclusive);
    if (::bind(raw, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0
        || ::listen(raw, listen_backlog) != 0)
        return last_socket_failure(); // the socket closes on the way out
    sock._socket = invalid_socket;
    return _adopt(raw, FD_ACCEPT);
}

Result<TcpSocket> TcpSocket::connect(std::string_view host, std::uint16_t port)
{
    if (auto started = start_winsock(); !started)
        return started.failure();
    const auto address = resolve_ipv4(host, port);
    if (!address)
        return address.failure();
    const SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET)
        return last_socket_failure();
    TcpSocket sock;
    sock._socket = raw;
    // Blocking until the system has an answer, as the connect of the other platforms.
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return last_socket_failure(); // the socket closes on the way out
    sock._socket = invalid_socket;
    return _adopt(raw, FD_READ | FD_CLOSE);
}

TcpSocket::Ready TcpSocket::wait(const WakeFd& wake) const
{
    for (;;) {
        if (::WaitForSingleObject(wake.handle(), 0) == WAIT_OBJECT_0)
            return Ready::woken;
        if (_peer_ended)
            return Ready::ready; // what is left, then the end, is for receive()
        const HANDLE events[2] = {wake.handle(), _events.get()};
        const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0)
            return Ready::woken;
        if (woken != WAIT_OBJECT_0 + 1)
            return Ready::failed;
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(static_cast<SOCKET>(_socket), _events.get(), &happened) != 0)
            return Ready::failed;
        // The end is reported once, also when bytes still wait before it; reads find both.
        if ((happened.lNetworkEvents & FD_CLOSE) != 0)
            _peer_ended = true;
        if ((happened.lNetworkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)) != 0)
            return Ready::ready;
    }
}

TcpSocket::Accepted TcpSocket::accept() const
{
    sockaddr_in peer{};
    int size = sizeof peer;
    const SOCKET client =
        ::accept(static_cast<SOCKET>(_socket), reinterpret_cast<sockaddr*>(&peer), &size);
    if (client == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        return {.socket = std::nullopt,
            .peer = {},
            .transient = accept_error_is_transient(error),
            .error = windows_error_text(static_cast<unsigned long>(error))};
    }
    // A caller comes with the listener's event selection; its own replaces it.
    auto adopted = _adopt(client, FD_READ | FD_CLOSE);
    if (!adopted)
        return {.socket = std::nullopt, .peer = {}, .transient = true};
    return {.socket = *std::move(adopted), .peer = address_text(peer), .transient = false};
}

TcpSocket::Received TcpSocket::receive(std::span<std::uint8_t> buffer) const
{
    const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
    const int received =
        ::recv(static_cast<SOCKET>(_socket), reinterpret_cast<char*>(buffer.data()), length, 0);
    if (received == 0)
        return {.closed = true};
    if (received < 0) {
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return {.nothing = true};
        return {.failed = true, .error = windows_error_text(static_cast<unsigned long>(error))};
    }
    return {.count = static_cast<std::size_t>(received)};
}

bool TcpSocket::send_all(
    std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const
{
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    const auto socket = static_cast<SOCKET>(_socket);
    while (!bytes.empty()) {
        const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const int sent = ::send(socket, reinterpret_cast<const char*>(bytes.data()), length, 0);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            last_progress = Clock::now();
            continue;
        }
        if (sent < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
        if (waited >= stall_limit)
            return false;
        if (!has_room_within(socket, std::min(stall_limit - waited, recheck_room_every)))
            return false;
    }
    return true;
}

WriteSome TcpSocket::write_some(std::span<const std::uint8_t> bytes) const
{
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int sent = ::send(
        static_cast<SOCKET>(_socket), reinterpret_cast<const char*>(bytes.data()), length, 0);
    if (sent > 0)
        return {.written = static_cast<std::size_t>(sent)};
    if (sent < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
        return {.full = true};
    if (sent == 0 && bytes.empty())
        return {};
    return {.failed = true};
}

RoomWait TcpSocket::wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const
{
    // The socket's event object belongs to the worker's reads; the wait for room looks in slices,
    // the wake-up between them.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (::WaitForSingleObject(wake.handle(), 0) == WAIT_OBJECT_0)
            return RoomWait::woken;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return RoomWait::timed_out;
        const auto slice = std::min(left, std::chrono::milliseconds(20));
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(static_cast<SOCKET>(_socket), &writable);
        FD_SET(static_cast<SOCKET>(_socket), &failed);
        timeval wait{};
        wait.tv_usec = static_cast<long>(slice.count() * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready < 0 || FD_ISSET(static_cast<SOCKET>(_socket), &failed))
            return RoomWait::trouble;
        if (ready > 0)
            return RoomWait::room;
    }
}

std::uint16_t TcpSocket::local_port() const
{
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(static_cast<SOCKET>(_socket), reinterpret_cast<sockaddr*>(&address), &size)
        != 0)
        return 0;
    return ntohs(address.sin_port);
}
