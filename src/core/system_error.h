#pragma once

#include <string>

// The platform's own text for an errno value, e.g. "No such file or directory".
std::string system_error_text(int error_number);
