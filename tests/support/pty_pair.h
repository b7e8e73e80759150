#pragma once

#include "core/base/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A pseudo-terminal standing in for a serial device. The program opens slave_path() like a port;
// the test plays the device on master(). Both sides are raw: a fresh pty would hold bytes until a
// newline and echo them back.
class PtyPair {
public:
    PtyPair()
    {
        int master_fd = -1;
        int slave_fd = -1;
        if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        _master.reset(master_fd);
        _slave.reset(slave_fd);
        termios tio{};
        ::tcgetattr(slave_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_fd, TCSANOW, &tio);
        ::tcgetattr(master_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master_fd, TCSANOW, &tio);
        _slave_path = ::ttyname(slave_fd);
    }

    int master() const { return _master.get(); }
    // The port's side, open as the pair was made: to read what the device sent without a backend.
    int slave() const { return _slave.get(); }

    // The device sends every byte of a chunk, waiting while the pty is full.
    void write_all(std::span<const std::uint8_t> bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(_master.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
    }

    // What the device receives within the time limit, up to want bytes.
    std::vector<std::uint8_t> read_master(
        std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{_master.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            std::uint8_t buffer[4096];
            const ssize_t n =
                ::read(_master.get(), buffer, std::min(sizeof buffer, want - got.size()));
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    const std::string& slave_path() const { return _slave_path; }
    // The device vanishes: the port's side sees a hang-up.
    void close_master() { _master.reset(); }
    // Our own handle on the slave keeps the pty alive between opens; drop it to test hang-ups.
    void close_slave_handle() { _slave.reset(); }

private:
    UniqueFd _master;
    UniqueFd _slave;
    std::string _slave_path;
};

// A second descriptor on a port's tty, opened before the program locks the device, to read back
// what the line was set to.
inline UniqueFd open_probe(const std::string& path)
{
    UniqueFd probe{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!probe)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return probe;
}

inline termios read_termios(const UniqueFd& probe)
{
    termios tio{};
    if (::tcgetattr(probe.get(), &tio) != 0)
        throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
    return tio;
}
