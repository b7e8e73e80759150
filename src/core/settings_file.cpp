/*
 * Turns Settings into one line of JSON and back, and moves that text to and from disk with POSIX
 * calls. Saving encodes the settings first, writes them to a temporary file, flushes it and
 * renames it over the target; when the temporary file cannot be created, the target is written
 * directly. Loading gathers the whole file before parsing it, and read_settings turns parser and
 * type exceptions into an error text beside the members already read. From the saving functions an
 * empty optional means success.
 */
#include "core/settings_file.h"

#include "core/system_error.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string json_string(const std::string& text)
{
    // ensure_ascii writes \u escapes with lower-case digits, and surrogate pairs beyond the BMP.
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

void append_member(std::string& out, std::string_view key, const std::string& encoded_value)
{
    // A size of 1 means that only the opening brace is there, so the first member gets no comma
    // before it.
    if (out.size() > 1)
        out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    out += encoded_value;
}

// Each member in turn; a member of the wrong type stops the reading there.
template <typename T> void read_member(const json& object, const char* key, std::optional<T>& field)
{
    // get throws on a type mismatch before field is assigned: if port is the number 5020 instead
    // of a string, port and the members after it stay absent, while mode to ip are kept.
    const auto found = object.find(key);
    if (found != object.end())
        field = found->get<T>();
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than it was given; the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> write_in_place(const std::string& path, std::string_view text)
{
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!fd)
        return system_error_text(errno);
    if (!write_all(fd.get(), text))
        return system_error_text(errno);
    return std::nullopt;
}

} // namespace

std::string write_settings(const Settings& settings)
{
    // Appending by hand keeps the fixed order; a nlohmann::json object sorts its keys and would
    // put append_crlf first.
    std::string out = "{";
    append_member(out, "mode", json_string(settings.mode));
    append_member(out, "com_port", json_string(settings.com_port));
    append_member(out, "baudrate", json_string(settings.baudrate));
    append_member(out, "bytesize", json_string(settings.bytesize));
    append_member(out, "parity", json_string(settings.parity));
    append_member(out, "ip", json_string(settings.ip));
    append_member(out, "port", json_string(settings.port));
    append_member(out, "tcp_mode", json_string(settings.tcp_mode));
    append_member(out, "autoscroll", settings.autoscroll ? "true" : "false");
    append_member(out, "display_format", json_string(settings.display_format));
    append_member(out, "append_crlf", settings.append_crlf ? "true" : "false");
    out += '}';
    return out;
}

SettingsRead read_settings(std::string_view text)
{
    SettingsRead read;
    try {
        const json document = json::parse(text);
        // find gives end() on anything but an object, so without this check a file holding []
        // would pass as one with no members and no error.
        if (!document.is_object())
            (void)document.get<json::object_t>(); // refused with the library's own description
        read_member(document, "mode", read.mode);
        read_member(document, "com_port", read.com_port);
        read_member(document, "baudrate", read.baudrate);
        read_member(document, "bytesize", read.bytesize);
        read_member(document, "parity", read.parity);
        read_member(document, "ip", read.ip);
        read_member(document, "port", read.port);
        read_member(document, "tcp_mode", read.tcp_mode);
        read_member(document, "autoscroll", read.autoscroll);
        read_member(document, "display_format", read.display_format);
        read_member(document, "append_crlf", read.append_crlf);
    } catch (const json::exception& e) {
        read.error = e.what();
    }
    return read;
}

std::optional<SettingsRead> load_settings_file(const std::string& path)
{
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd && errno == ENOENT)
        return std::nullopt;
    SettingsRead failed;
    if (!fd) {
        failed.error = system_error_text(errno);
        return failed;
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failed.error = system_error_text(errno);
            return failed;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return read_settings(text);
}

std::optional<std::string> save_settings_file(const std::string& path, const Settings& settings)
{
    const std::string text = write_settings(settings);
    // The name only extends path, so both files share a directory and rename need not cross file
    // systems. The process id keeps two running instances apart.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    UniqueFd fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (!fd) // the directory takes no new file; the file itself may still be writable
        return write_in_place(path, text);
    // The flush comes before the rename: otherwise a crash could leave the final name on data that
    // never reached the disk.
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        // unlink may overwrite errno, so the reason is kept first.
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_error_text(error);
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_error_text(error);
    }
    return std::nullopt;
}
