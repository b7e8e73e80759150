#pragma once

// The platform's SerialPort: one open serial device and every call the serial transport makes to
// the operating system. Both offer the same members; CMake builds the matching .cpp.
#ifdef _WIN32
#include "core/transport/win32/serial_port.h"
#else
#include "core/transport/posix/serial_port.h"
#endif
