#pragma once

#include <string>
#include <string_view>

// The crossing between the core's UTF-8 and the UTF-16 of the Windows calls that take names.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
