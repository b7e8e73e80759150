#pragma once

#include "core/base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

// The window's settings as they are saved: every number as the text its control holds.
struct Settings {
    std::string mode = "Serial";
    std::string com_port;
    std::string baudrate = "115200";
    std::string bytesize = "8";
    std::string parity = "None";
    std::string ip;
    std::string port;
    std::string tcp_mode = "Server";
    bool autoscroll = true;
    std::string display_format = "HEX";
    bool append_crlf = true;

    bool operator==(const Settings&) const = default;
};

// What a settings file holds, member by member in the order they are applied. A member is absent
// when the file lacks it, or when reading stopped at an earlier member.
struct SettingsRead {
    std::optional<std::string> mode;
    std::optional<std::string> com_port;
    std::optional<std::string> baudrate;
    std::optional<std::string> bytesize;
    std::optional<std::string> parity;
    std::optional<std::string> ip;
    std::optional<std::string> port;
    std::optional<std::string> tcp_mode;
    std::optional<bool> autoscroll;
    std::optional<std::string> display_format;
    std::optional<bool> append_crlf;
    // How the reading ended: done, or why the file could not be read, parsed or applied, in the
    // reader's own description as UTF-8, its quote of the text cut to the last few characters.
    // The members before the one that failed are still given.
    Result<void> outcome;
};

// One member of the settings file: its key, where its value stands in Settings and where its
// reading stands in SettingsRead. The value's type gives the JSON type: a std::string is a JSON
// string, a bool is true or false.
template <typename T> struct SettingsMember {
    using Value = T;
    std::string_view key;
    T Settings::*value;
    std::optional<T> SettingsRead::*read;
};

// The eleven members in their fixed order: the order they are written in and applied in.
inline constexpr std::tuple settings_members{
    SettingsMember<std::string>{"mode", &Settings::mode, &SettingsRead::mode},
    SettingsMember<std::string>{"com_port", &Settings::com_port, &SettingsRead::com_port},
    SettingsMember<std::string>{"baudrate", &Settings::baudrate, &SettingsRead::baudrate},
    SettingsMember<std::string>{"bytesize", &Settings::bytesize, &SettingsRead::bytesize},
    SettingsMember<std::string>{"parity", &Settings::parity, &SettingsRead::parity},
    SettingsMember<std::string>{"ip", &Settings::ip, &SettingsRead::ip},
    SettingsMember<std::string>{"port", &Settings::port, &SettingsRead::port},
    SettingsMember<std::string>{"tcp_mode", &Settings::tcp_mode, &SettingsRead::tcp_mode},
    SettingsMember<bool>{"autoscroll", &Settings::autoscroll, &SettingsRead::autoscroll},
    SettingsMember<std::string>{
        "display_format", &Settings::display_format, &SettingsRead::display_format},
    SettingsMember<bool>{"append_crlf", &Settings::append_crlf, &SettingsRead::append_crlf},
};

// Calls visit with each member of settings_members, in their order.
template <typename Visit> constexpr void for_each_settings_member(Visit&& visit)
{
    std::apply([&](const auto&... member) { (visit(member), ...); }, settings_members);
}

// The one-line form: no line feed at the end, ", " between members, ": " after keys, the eleven
// members in their fixed order, and every character outside ASCII as a \u escape, so the file is
// pure ASCII.
std::string write_settings(const Settings& settings);

// Parses the text of a settings file. Members with other keys are ignored, whatever their size
// or depth.
SettingsRead read_settings(std::string_view text);

// What read_settings makes of the file at path. No such file: nothing read, and nothing wrong.
// Only a regular file of at most 256 MiB is read; anything else, or a file that cannot be read,
// fails with a description (the system's, where it has one) before any member.
SettingsRead load_settings_file(const std::string& path);

// Writes the file so that a failure halfway leaves the previous file whole: a temporary file under
// a name of its own is renamed over it; when the directory takes no new file, the file is written
// in place and its old content put back should the write fail. A symbolic link is followed and the
// file it points at replaced, keeping that file's permissions; a file without any write permission
// is left as it is (EACCES). On failure the system's description.
Result<void> save_settings_file(const std::string& path, const Settings& settings);

// Saves as save_settings_file does, over a file that could not be loaded: that file is first
// copied beside it as path.bad, or path.1.bad, path.2.bad and so on when the name is taken (an
// earlier copy is never replaced), so whatever the user had there stays. Only a regular file has
// anything to keep; a link is followed. When no copy can be made nothing is saved, and the copy's
// failure is given; when the save fails the copy goes again, as the file is still there.
Result<void> save_settings_file_keeping_old(const std::string& path, const Settings& settings);
