#pragma once

#include "core/base/write_steps.h"

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// The loops around the system's I/O calls that every user of a descriptor writes the same way:
// through signals (EINTR) and short transfers. Each gives false (or -1) with errno set on failure.

// Waits for any of the descriptors as long as it takes; the number ready, or -1.
int poll_retrying(std::span<pollfd> fds);

// Writes every byte to a blocking descriptor.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes every byte into a file from offset on, leaving its file position alone.
bool write_all_at(int fd, std::span<const std::uint8_t> bytes, off_t offset);

// Reads what is there, up to the buffer's size, through signals; 0 at the end, -1 on failure.
ssize_t read_retrying(int fd, std::span<std::uint8_t> buffer);

// Fills buffer from a file, from offset on; false also when the file ends before the buffer is
// full.
bool read_all_at(int fd, std::span<std::uint8_t> buffer, off_t offset);

// Hands every byte to a non-blocking descriptor through write_some, which writes what it can of
// the bytes it is given (a write() or a send()). While the descriptor's buffer is full it waits,
// looking for room at least every recheck_every, as some drivers (the pty's among them) make room
// without waking the poller. It gives up after stall_limit without progress, or when the
// descriptor reports an error or a hang-up, so that a peer that stops reading for good cannot
// hold the caller forever.
bool write_all_within(int fd, std::span<const std::uint8_t> bytes,
    const std::function<ssize_t(std::span<const std::uint8_t>)>& write_some,
    std::chrono::milliseconds stall_limit,
    std::chrono::milliseconds recheck_every = std::chrono::milliseconds::max());

// The two steps a sender thread takes on a non-blocking descriptor, so that a wake-up (stop) can
// end a send between any two of them. Another platform offers the same pair for its handles.

// One attempt through write_some (a write() or a send() that never blocks), through signals.
WriteSome write_some_retrying(std::span<const std::uint8_t> bytes,
    const std::function<ssize_t(std::span<const std::uint8_t>)>& write_some);

// Waits until fd has room for writing, wake_fd is readable, or limit has passed.
RoomWait wait_for_room(int fd, int wake_fd, std::chrono::milliseconds limit);
