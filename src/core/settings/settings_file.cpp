#include "core/settings/settings_file.h"

#include "core/base/atomic_file.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"
#include "core/settings/settings_io.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The largest settings file read. The window writes about 250 bytes; a hand-edited file of 100 MB
// still loads, while a file that would take the start minutes and gigabytes does not.
constexpr std::size_t max_settings_file_bytes = std::size_t{256} * 1024 * 1024;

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

// A reading that stopped before the first member: the file could not be read.
SettingsRead unread(Failure failure)
{
    SettingsRead read;
    read.outcome = std::move(failure);
    return read;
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
            read.outcome = Failure{events.error.value_or("parse error")};
            return read;
        }
        if (events.other_top_level) // refused with the library's own description
            (void)events.other_top_level->get<json::object_t>();
        for_each_settings_member([&](const auto& member) {
            read_member(events.members, member.key, read.*member.read);
        });
    } catch (const json::exception& e) {
        read.outcome = Failure{e.what()};
    } catch (const std::bad_alloc&) {
        read.outcome = system_failure(ENOMEM);
    }
    return read;
}

SettingsRead load_settings_file(const std::string& path)
{
    auto text = read_settings_text(path, max_settings_file_bytes);
    if (!text)
        return unread(text.failure());
    if (!*text)
        return {}; // nothing to apply, nothing to report
    return read_settings(**text);
}

Result<void> save_settings_file(const std::string& path, const Settings& settings)
{
    // The user may keep the file elsewhere behind a link, or lock it by taking away its write
    // permission; a directory that takes no new file still lets a writable file be saved.
    constexpr AtomicFile::Options settings_file{.follow_links = true,
        .keep_read_only = true,
        .keep_owner = true,
        .in_place_fallback = true};
    AtomicFile file;
    if (auto opened = file.open(path, settings_file); !opened)
        return opened;
    if (auto written = file.write(write_settings(settings)); !written)
        return written;
    return file.commit();
}

Result<void> save_settings_file_keeping_old(const std::string& path, const Settings& settings)
{
    const Result<std::string> kept = keep_copy_beside(path);
    if (!kept)
        return kept.failure();
    Result<void> saved = save_settings_file(path, settings);
    if (!saved && !kept->empty())
        remove_file(*kept); // the file it copies is still there, as it was
    return saved;
}
