#pragma once

#include "core/unique_fd.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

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
