#pragma once

#include "core/base/win32/unique_handle.h"
#include "core/base/win32/windows_error.h"

// A wake-up a worker keeps beside its port or socket in WaitForMultipleObjects(): signal() sets a
// manual-reset event, which stays set until clear(). The name matches the POSIX eventfd's, so the
// code both share reads the same.
class WakeFd {
public:
    WakeFd() : _event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(_event); }
    HANDLE handle() const noexcept { return _event.get(); }

    void signal() const noexcept { ::SetEvent(_event.get()); }
    void clear() const noexcept { ::ResetEvent(_event.get()); }

private:
    UniqueHandle _event;
};

// Blocks until first or second is signalled; 0 or 1 for the one seen first (first wins a tie), -1
// when the wait itself failed.
inline int wait_for_either(const WakeFd& first, const WakeFd& second)
{
    const HANDLE events[2] = {first.handle(), second.handle()};
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1)
        return static_cast<int>(woken - WAIT_OBJECT_0);
    return -1;
}

// Why a WakeFd could not be made; read right after it failed.
inline Failure wake_failure()
{
    return last_windows_failure();
}
