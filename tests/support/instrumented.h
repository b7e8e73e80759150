#pragma once

// Sanitizer builds run the code many times slower, and every memory access or system call passes
// the sanitizer's checks. Tests that need volume to show a fault (a flood, a large log) take a
// smaller share of it there, enough for the same paths and boundaries, so that they measure what
// they mean rather than race the test time-out on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool instrumented = true;
#else
inline constexpr bool instrumented = false;
#endif
