/*
 * Builds the port list by walking the values of one registry key by index until Windows reports no
 * more. A key that will not open gives an empty list, and values that are not plain strings are
 * skipped.
 */
#include "core/transport/win32/com_ports.h"

#include "core/base/win32/unique_handle.h"
#include "core/base/win32/wide_text.h"

namespace {

// Closes the registry key on every way out.
struct RegistryKey {
    HKEY key = nullptr;
    ~RegistryKey()
    {
        if (key)
            ::RegCloseKey(key);
    }
};

} // namespace

std::vector<std::string> system_com_ports()
{
    std::vector<std::string> ports;
    RegistryKey map;
    if (::RegOpenKeyExW(
            HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map.key)
        != ERROR_SUCCESS)
        return ports;
    // Each value names a driver's device (\Device\Serial0) and holds the port's name.
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        // This length counts characters, port_bytes counts bytes; the call overwrites both, so
        // each pass sets them afresh.
        DWORD value_name_length = sizeof value_name / sizeof value_name[0];
        wchar_t port[256];
        DWORD port_bytes = sizeof port;
        DWORD type = 0;
        const LSTATUS status = ::RegEnumValueW(map.key, index, value_name, &value_name_length,
            nullptr, &type, reinterpret_cast<BYTE*>(port), &port_bytes);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        std::wstring_view name(port, port_bytes / sizeof(wchar_t));
        // The stored size may include the terminator: "COM3" in 10 bytes gives 5 characters, cut
        // here to 4.
        while (!name.empty() && name.back() == L'\0')
            name.remove_suffix(1);
        if (!name.empty())
            ports.push_back(to_utf8(name));
    }
    return ports;
}
