/*
 * Converts an Extras value to JSON text and back, and loads and saves that text as a file. Loading
 * checks the file's kind and size before handing its text to read_extras, which gives either all
 * the values or the defaults with a failure. Saving goes through AtomicFile, and the variant that
 * keeps the old file copies it aside first. Filesystem error codes and JSON exceptions both end up
 * as a Failure holding UTF-8 text.
 */
#include "core/settings/extras_file.h"

#include "core/base/atomic_file.h"
#include "core/base/traffic.h"
#include "core/text/utf8.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The window writes a few kilobytes at most (the history); a file far past that is not ours.
constexpr std::uintmax_t max_extras_file_bytes = std::uintmax_t{16} << 20;

Failure failure_of(const std::error_code& error)
{
    return Failure{utf8_with_replacement(as_bytes(std::string_view(error.message())))};
}

// An absent key leaves value at its default. A null or another wrong type makes get throw a json
// exception, which read_extras catches.
template <typename T> void take(const json& object, const char* key, T& value)
{
    if (const auto found = object.find(key); found != object.end())
        value = found->get<T>();
}

// Copies the file at path to the first free name of path.bad, path.1.bad, ...; gives that name.
Result<fs::path> keep_copy_beside(const fs::path& path)
{
    // Numbers run from 0 to 999, so the last name tried is path.999.bad.
    constexpr int max_copies = 1000;
    for (int number = 0; number < max_copies; ++number) {
        fs::path name = path;
        name += (number == 0 ? std::string() : "." + std::to_string(number)) + ".bad";
        std::error_code error;
        // Never replaces a file: an earlier copy stays.
        if (fs::copy_file(path, name, fs::copy_options::none, error))
            return name;
        // A taken name fails the copy but exists, so the next number is tried. If no such file
        // exists, the cause lies elsewhere and another name would not help.
        if (!fs::exists(name))
            return failure_of(error);
    }
    return failure_of(std::make_error_code(std::errc::file_exists));
}

} // namespace

std::string write_extras(const Extras& extras)
{
    // This json type sorts its keys, so the file's order is alphabetical whatever the order of
    // these assignments.
    json object = json::object();
    object["auto_reconnect"] = extras.auto_reconnect;
    object["capture"] = extras.capture;
    object["capture_path"] = extras.capture_path;
    object["session_record"] = extras.session_record;
    object["stop_bits"] = extras.stop_bits;
    object["flow_control"] = extras.flow_control;
    object["send_history"] = extras.send_history;
    // ensure_ascii: the file is pure ASCII; a text that is not UTF-8 is kept with replacements.
    return object.dump(2, ' ', true, json::error_handler_t::replace) + '\n';
}

ExtrasRead read_extras(std::string_view text)
{
    ExtrasRead read;
    read.found = true;
    try {
        const json object = json::parse(text);
        if (!object.is_object()) {
            read.outcome = Failure{"the file holds no JSON object"};
            return read;
        }
        // Filled apart from read.extras, so a type error halfway through leaves the defaults there
        // untouched.
        Extras extras;
        take(object, "auto_reconnect", extras.auto_reconnect);
        take(object, "capture", extras.capture);
        take(object, "capture_path", extras.capture_path);
        take(object, "session_record", extras.session_record);
        take(object, "stop_bits", extras.stop_bits);
        take(object, "flow_control", extras.flow_control);
        take(object, "send_history", extras.send_history);
        // The oldest entries come first and are the ones dropped: of 203, surplus is 3 and the
        // first three go.
        if (extras.send_history.size() > Extras::max_send_history) {
            const auto surplus = extras.send_history.size() - Extras::max_send_history;
            extras.send_history.erase(extras.send_history.begin(),
                extras.send_history.begin() + static_cast<std::ptrdiff_t>(surplus));
        }
        read.extras = std::move(extras);
    } catch (const json::exception& e) {
        read.outcome = Failure{utf8_with_replacement(as_bytes(std::string_view(e.what())))};
    }
    return read;
}

ExtrasRead load_extras_file(const std::string& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before error, because a missing file may set that too and must not count as a
    // failure.
    if (status.type() == fs::file_type::not_found)
        return {};
    ExtrasRead unread;
    unread.found = true;
    if (error) {
        unread.outcome = failure_of(error);
        return unread;
    }
    // A FIFO or a device could block the start or never end.
    if (!fs::is_regular_file(status)) {
        unread.outcome = Failure{"Not a regular file"};
        return unread;
    }
    // On failure file_size returns the largest value and sets error; testing error afterwards
    // keeps that from passing for a huge file.
    if (fs::file_size(path, error) > max_extras_file_bytes && !error) {
        unread.outcome = failure_of(std::make_error_code(std::errc::file_too_large));
        return unread;
    }
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened stops here instead of reaching the parser as empty text.
    if (!file.good() && !file.eof()) {
        unread.outcome = failure_of(std::make_error_code(std::errc::io_error));
        return unread;
    }
    return read_extras(text);
}

Result<void> save_extras_file(const std::string& path, const Extras& extras)
{
    constexpr AtomicFile::Options extras_file{
        .follow_links = true, .keep_read_only = true, .keep_owner = true};
    AtomicFile file;
    if (auto opened = file.open(path, extras_file); !opened)
        return opened;
    if (auto written = file.write(write_extras(extras)); !written)
        return written;
    return file.commit();
}

Result<void> save_extras_file_keeping_old(const std::string& path, const Extras& extras)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return save_extras_file(path, extras); // nothing to keep
    const Result<fs::path> kept = keep_copy_beside(path);
    // Without a copy the save is not attempted, so the old content stays in place.
    if (!kept)
        return kept.failure();
    Result<void> saved = save_extras_file(path, extras);
    // The result of the removal is ignored: the caller gets the save's own failure.
    if (!saved)
        fs::remove(*kept, error); // the file it copies is still there, as it was
    return saved;
}
