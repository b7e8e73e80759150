#pragma once

#include <time.h>

// The local time of a moment, broken into fields, from any thread: localtime_r on POSIX,
// localtime_s (the same call with its arguments swapped) on Windows. Fields stay zero when the
// system cannot convert it.
inline tm local_time_of(time_t moment)
{
    tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &moment);
#else
    ::localtime_r(&moment, &local);
#endif
    return local;
}
