#pragma once

#include "core/base/result.h"

#include <string>

// The system's own text for a Win32 or Winsock error code (GetLastError(), WSAGetLastError()), as
// UTF-8 without the line break the system ends it with, e.g. "The system cannot find the file
// specified."
std::string windows_error_text(unsigned long error_code);

// A failure described by that text.
inline Failure windows_failure(unsigned long error_code)
{
    return Failure{windows_error_text(error_code)};
}

// The text of the calling thread's last error; read it right after the failing call.
Failure last_windows_failure();
