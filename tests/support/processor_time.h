#pragma once

#include <time.h>

// Processor time as the kernel counts it, for tests and benchmarks. Wall time on a shared
// machine includes waiting for a core; these count only the time a core ran for us.

inline double cpu_clock_seconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// All threads of the process so far, in seconds.
inline double process_cpu_seconds()
{
    return cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The calling thread so far, in seconds.
inline double thread_cpu_seconds()
{
    return cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID);
}

// Processor time all threads of the process used while `run` ran, in seconds: near zero while
// the caller only sleeps or waits, unless some thread spins.
template <typename Run> double process_cpu_seconds_during(Run run)
{
    const double before = process_cpu_seconds();
    run();
    return process_cpu_seconds() - before;
}
