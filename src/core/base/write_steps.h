#pragma once

#include <cstddef>

// The outcomes of the two steps a sender takes on a descriptor or handle that never blocks: one
// write, and a wait for room that a wake-up (stop) can end. Each platform's I/O layer gives them
// (posix_io.h here), and the transports' sender is written against these alone.

// What one write took: some bytes, none because the descriptor's buffer is full, or a failure.
struct WriteSome {
    std::size_t written = 0;
    bool full = false; // nothing taken for now: wait for room
    bool failed = false; // an error; errno tells which
};

// What a wait for room saw.
enum class RoomWait {
    room, // the descriptor takes bytes again
    woken, // wake_fd became readable: the owner is stopping
    timed_out, // neither within the limit
    trouble, // an error or a hang-up on the descriptor, or the wait itself failed
};
