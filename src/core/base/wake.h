#pragma once

// The wake-up a worker waits on beside its port or socket, and stop() signals: an eventfd on
// POSIX, an event object on Windows. Both are named WakeFd and offer signal(), clear(), a test for
// a successful creation, wake_failure() for why it failed, and wait_for_either(first, second).
#ifdef _WIN32
#include "core/base/win32/wake_event.h"
#else
#include "core/base/posix/wake_fd.h"
#endif
