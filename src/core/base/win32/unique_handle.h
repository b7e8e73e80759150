#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

// Owns one kernel object handle (a file, a device, an event). It is move-only, so a signature
// shows who closes it. Both "no handle" values the system hands out count as empty: CreateFileW
// fails with INVALID_HANDLE_VALUE, CreateEventW with a null handle.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : _handle(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : _handle(std::exchange(other._handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        reset(std::exchange(other._handle, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return _handle; }
    explicit operator bool() const noexcept
    {
        return _handle != nullptr && _handle != INVALID_HANDLE_VALUE;
    }
    void reset(HANDLE handle = nullptr) noexcept
    {
        if (*this)
            ::CloseHandle(_handle);
        _handle = handle;
    }

private:
    HANDLE _handle = nullptr;
};
