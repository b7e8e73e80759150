#include "core/settings/settings_file.h"

#include "core/base/posix_io.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"
#include "core/base/unique_fd.h"
#include "core/text/utf8.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using nlohmann::json;

// The largest settings file read. The window writes about 250 bytes; a hand-edited file of 100 MB
// still loads, while a file that would take the start minutes and gigabytes does not.
constexpr off_t max_settings_file_bytes = off_t{256} * 1024 * 1024;

std::string json_value(const std::string& text)
{
    // ensure_ascii writes \u escapes with lower-case digits, and surrogate pairs beyond the BMP.
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string json_value(bool value)
{
    return value ? "true" : "false";
}

void append_member(std::string& out, std::string_view key, const std::string& encoded_value)
{
    if (out.size() > 1)
        out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    out += encoded_value;
}

// Each member in turn; a member of the wrong type stops the reading there.
template <typename T>
void read_member(const std::map<std::string, json, std::less<>>& members, std::string_view key,
    std::optional<T>& field)
{
    const auto found = members.find(key);
    if (found != members.end())
        field = found->second.get<T>();
}

// The keys the reader keeps.
constexpr auto member_keys =
    std::apply([](const auto&... member) { return std::array{member.key...}; }, settings_members);

// The parser quotes all it read since the last string, number or literal, which can be most of
// the file, and the quote may hold bytes that are not UTF-8. The log gets the quote's last
// characters only, as valid UTF-8.
std::string shortened_description(std::string description, const std::string& last_read)
{
    constexpr std::size_t quote_bytes = 40;
    constexpr std::string_view cut_mark = "...";
    const std::string quoted = "; last read: '" + last_read + "'";
    const std::size_t at = description.find(quoted);
    // A quote just over the limit stays whole: the mark would make it longer, not shorter.
    if (last_read.size() > quote_bytes + cut_mark.size() && at != std::string::npos) {
        std::size_t keep_from = last_read.size() - quote_bytes;
        while (keep_from < last_read.size() && is_utf8_continuation(last_read[keep_from]))
            ++keep_from; // start on a whole character
        description.replace(at, quoted.size(),
            "; last read: '" + std::string(cut_mark) + last_read.substr(keep_from) + "'");
    }
    return utf8_with_replacement(as_bytes(description));
}

// Reads a settings text as a stream of events and keeps only the top level's own members with
// the keys above; everything else is checked for syntax and dropped at once. A hand-edited file
// can hold anything: a whole document of unknown members, or arrays nested a million deep, costs
// the reader about the size of the text (the parser keeps a bit per level), and no recursion.
class SettingsEvents {
public:
    // The members kept, by key; a value that is an array or an object is kept as an empty one of
    // its kind, enough to refuse its type in the library's own words.
    std::map<std::string, json, std::less<>> members;
    // The top-level value when it is not an object, kept in the same way.
    std::optional<json> other_top_level;
    std::optional<std::string> error;

    bool null() { return value(nullptr); }
    bool boolean(bool value_read) { return value(value_read); }
    bool number_integer(json::number_integer_t value_read) { return value(value_read); }
    bool number_unsigned(json::number_unsigned_t value_read) { return value(value_read); }
    bool number_float(json::number_float_t value_read, const json::string_t&)
    {
        return value(value_read);
    }
    bool string(json::string_t& value_read) { return value(std::move(value_read)); }
    bool binary(json::binary_t& value_read) { return value(json::binary(value_read)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& key_read)
    {
        _kept = nullptr;
        if (_depth == 1 && is_member_key(key_read))
            _kept = &members[key_read];
        return true;
    }
    bool parse_error(std::size_t, const std::string& last_read, const json::exception& exception)
    {
        error = shortened_description(exception.what(), last_read);
        return false;
    }

private:
    static bool is_member_key(std::string_view key_read)
    {
        return std::find(std::begin(member_keys), std::end(member_keys), key_read)
            != std::end(member_keys);
    }
    bool value(json value_read)
    {
        if (_depth == 0)
            other_top_level = std::move(value_read);
        else if (_kept)
            *_kept = std::move(value_read);
        _kept = nullptr;
        return true;
    }
    bool open(json empty_of_its_kind)
    {
        if (_depth == 0 && !empty_of_its_kind.is_object())
            other_top_level = std::move(empty_of_its_kind);
        else if (_kept)
            *_kept = std::move(empty_of_its_kind);
        _kept = nullptr;
        ++_depth;
        return true;
    }
    bool close()
    {
        --_depth;
        return true;
    }

    std::size_t _depth = 0;
    json* _kept = nullptr; // where the value of the member being read goes, if it is one we keep
};

// For a directory that takes no new file while the file itself may be written. The old content
// stays until the new text is all in: the new text goes over the start of the old one, the file
// is cut to the new length only after that, and what a failed write covered is written back.
Result<void> write_in_place(const std::string& path, std::string_view text)
{
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666)};
    if (!fd)
        return system_failure(errno);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return system_failure(errno);
    std::vector<std::uint8_t> covered(
        std::min(static_cast<std::size_t>(before.st_size), text.size()));
    if (!read_all_at(fd.get(), covered, 0))
        return system_failure(errno);
    const auto new_size = static_cast<off_t>(text.size());
    if (!write_all_at(fd.get(), as_bytes(text), 0) || ::fsync(fd.get()) != 0
        || (before.st_size > new_size && ::ftruncate(fd.get(), new_size) != 0)) {
        const int error = errno;
        write_all_at(fd.get(), covered, 0);
        (void)::ftruncate(fd.get(), before.st_size); // gives back what a longer write added
        return system_failure(error);
    }
    return {};
}

// The file that path names in the end: a symbolic link is followed (also one that points at no
// file yet), so saving replaces the file it points at and the link stays a link.
Result<std::string> final_target(std::string path)
{
    constexpr int max_links = 40; // as the kernel's own limit on a path's symbolic links
    for (int links = 0; links < max_links; ++links) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return system_failure(errno);
        target.resize(static_cast<std::size_t>(length));
        if (target.starts_with('/'))
            path = std::move(target);
        else
            path = path.substr(0, path.rfind('/') + 1) + target; // beside the link
    }
    return system_failure(ELOOP);
}

// Whether an existing file may be replaced, and if not, why. A file whose mode has no write bit
// at all is read-only, and stays as it is for root as well, whom access() lets write anything.
Result<void> may_replace(const std::string& path, const struct stat& existing)
{
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return system_failure(errno);
    if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return system_failure(EACCES);
    return {};
}

// A temporary file beside the target under a name nobody else holds, created by this call alone
// (O_EXCL), as mkstemp does; unlike mkstemp, with the permissions the umask gives a new file. The
// process id, the clock and a count make each name new, also against files an earlier process
// with the same id left behind.
UniqueFd create_temporary(const std::string& target, std::string& name)
{
    constexpr int attempts = 100;
    static std::atomic<unsigned> count{0};
    for (int i = 0; i < attempts; ++i) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llx-%x", static_cast<long>(::getpid()),
            static_cast<unsigned long long>(now), count++);
        name = target + suffix;
        UniqueFd fd{::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666)};
        if (fd || errno != EEXIST)
            return fd;
    }
    return UniqueFd{};
}

} // namespace

std::string write_settings(const Settings& settings)
{
    std::string out = "{";
    for_each_settings_member([&](const auto& member) {
        append_member(out, member.key, json_value(settings.*member.value));
    });
    out += '}';
    return out;
}

SettingsRead read_settings(std::string_view text)
{
    SettingsRead read;
    try {
        SettingsEvents events;
        if (!json::sax_parse(text, &events)) {
            read.error = events.error.value_or("parse error");
            return read;
        }
        if (events.other_top_level) // refused with the library's own description
            (void)events.other_top_level->get<json::object_t>();
        for_each_settings_member([&](const auto& member) {
            read_member(events.members, member.key, read.*member.read);
        });
    } catch (const json::exception& e) {
        read.error = e.what();
    } catch (const std::bad_alloc&) {
        read.error = system_error_text(ENOMEM);
    }
    return read;
}

std::optional<SettingsRead> load_settings_file(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer, before it is refused below.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd && errno == ENOENT)
        return std::nullopt;
    SettingsRead failed;
    if (!fd) {
        failed.error = system_error_text(errno);
        return failed;
    }
    // Only a regular file is read: a FIFO could block the start for ever, and a device such as
    // /dev/zero never ends.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failed.error = system_error_text(errno);
        return failed;
    }
    if (S_ISDIR(status.st_mode)) {
        failed.error = system_error_text(EISDIR);
        return failed;
    }
    if (!S_ISREG(status.st_mode)) {
        failed.error = "Not a regular file";
        return failed;
    }
    if (status.st_size > max_settings_file_bytes) {
        failed.error = system_error_text(EFBIG);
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
        if (text.size() > static_cast<std::size_t>(max_settings_file_bytes)) { // grew meanwhile
            failed.error = system_error_text(EFBIG);
            return failed;
        }
    }
    return read_settings(text);
}

Result<void> save_settings_file(const std::string& path, const Settings& settings)
{
    const std::string text = write_settings(settings);
    const auto resolved = final_target(path);
    if (!resolved)
        return resolved.failure();
    const std::string& target = *resolved;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (auto allowed = may_replace(target, existing); !allowed)
            return allowed;
    }

    std::string temporary;
    UniqueFd fd = create_temporary(target, temporary);
    if (!fd) // the directory takes no new file; the file itself may still be writable
        return write_in_place(target, text);
    // The replacement keeps the old file's permissions and, where the system lets us, its owner.
    if (exists) {
        (void)::fchmod(fd.get(), existing.st_mode & 07777);
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
            (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    if (!write_all(fd.get(), as_bytes(text)) || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_failure(error);
    }
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return system_failure(error);
    }
    return {};
}
