/*
 * Turns a Win32 error code into the system's message as UTF-8, or into a text with the bare number
 * when there is none.
 */
#include "core/base/win32/windows_error.h"

#include "core/base/win32/unique_handle.h"
#include "core/base/win32/wide_text.h"

#include <string>

std::string windows_error_text(unsigned long error_code)
{
    // The call allocates the buffer itself and stores its address here, hence the cast; LocalFree
    // releases it once the text is copied.
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return "Unknown error " + std::to_string(error_code);
    std::string text = to_utf8(std::wstring_view(buffer, length));
    ::LocalFree(buffer);
    // The system ends its texts with "\r\n"; a status line carries its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

Failure last_windows_failure()
{
    // The code is read before the message is looked up, as those calls may change it.
    return windows_failure(::GetLastError());
}
