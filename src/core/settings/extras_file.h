#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the window offers beyond its fixed settings, kept in a file of its own beside the settings
// file so that one stays as it is. Every member's default is the window's behaviour without
// extras: a file of defaults changes nothing.
struct Extras {
    // The send entry's history, oldest first; at most max_send_history texts are kept.
    static constexpr std::size_t max_send_history = 200;

    // Try a lost serial or TCP client link again every second until it is back.
    bool auto_reconnect = false;
    // Stream every event to capture_path while connected, in the dated form.
    bool capture = false;
    std::string capture_path;
    // Keep a record of the session for Save Log As's dated and received-bytes forms.
    bool session_record = false;
    std::vector<std::string> send_history;
    // The serial line beyond the fixed panel.
    std::string stop_bits = "1";
    std::string flow_control = "None";

    bool operator==(const Extras&) const = default;
};

// The file's name, beside the settings file.
inline constexpr std::string_view extras_file_name = "brelto_extras.json";

// What an extras file gave, and whether it could be used. A file that fails in any way gives the
// defaults whole: nothing of a broken file is half applied.
struct ExtrasRead {
    Extras extras;
    // Done, or why the file could not be used, as UTF-8.
    Result<void> outcome;
    // The file was there: saving over it after a failure keeps a copy first.
    bool found = false;
};

// The file's text: an indented JSON object, members in a fixed order, pure ASCII.
std::string write_extras(const Extras& extras);
// Parses the text. Unknown members are ignored; a known member of the wrong type, or a text that
// is not a JSON object, fails the reading. History entries past the last max_send_history go.
ExtrasRead read_extras(std::string_view text);
// Reads the file at path: no such file gives the defaults and no failure; anything but a regular
// file of at most 16 MiB fails.
ExtrasRead load_extras_file(const std::string& path);
// Replaces the file whole or not at all (see AtomicFile); the platform's text on failure.
Result<void> save_extras_file(const std::string& path, const Extras& extras);
// As save_extras_file, over a file that could not be used: it is first copied beside it as
// path.bad (or path.1.bad, path.2.bad, ... when taken), so whatever it held stays.
Result<void> save_extras_file_keeping_old(const std::string& path, const Extras& extras);
