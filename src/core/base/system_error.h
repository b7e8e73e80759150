#pragma once

#include "core/base/result.h"

#include <string>

// The platform's own text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int error_number);

// A failure described by that text.
inline Failure system_failure(int error_number)
{
    return Failure{system_error_text(error_number)};
}
