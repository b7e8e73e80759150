// Any bytes as the settings file. The reader never throws, agrees member by member and in its
// description of a fault with a plain reading of the whole document, and what it gives, applied to
// the controls in their fixed order, is saved and read back unchanged.
#include "core/base/traffic.h"
#include "core/settings/settings_file.h"
#include "core/text/utf8.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

template <typename T>
void read_member(const json& document, std::string_view key, std::optional<T>& field)
{
    const auto found = document.find(key);
    if (found != document.end())
        field = found->get<T>();
}

// The whole document in memory, then each member in order: fine for a fuzzer's short inputs.
SettingsRead reference_read(std::string_view text)
{
    SettingsRead read;
    try {
        const json document = json::parse(text);
        (void)document.get<json::object_t>(); // anything else is refused here
        for_each_settings_member(
            [&](const auto& member) { read_member(document, member.key, read.*member.read); });
    } catch (const json::exception& e) {
        read.outcome = Failure{e.what()};
    }
    return read;
}

bool same_members(const SettingsRead& a, const SettingsRead& b)
{
    bool same = true;
    for_each_settings_member(
        [&](const auto& member) { same = same && a.*member.read == b.*member.read; });
    return same;
}

// The library's own description, as UTF-8; a long quote of what was read may be cut to its end,
// marked by "...".
bool same_description(const std::string& got, const std::string& library_text)
{
    const std::string expected = utf8_with_replacement(as_bytes(library_text));
    if (got == expected)
        return true;
    const std::string quote = "; last read: '";
    const std::size_t at = got.find(quote + "...");
    if (at == std::string::npos || got.size() >= expected.size())
        return false;
    const std::string kept = got.substr(at + quote.size() + 3);
    return expected.starts_with(got.substr(0, at + quote.size())) && expected.ends_with(kept)
        && kept.size() < 200;
}

// What the window does with a reading: each member present replaces its control's value.
Settings applied(const SettingsRead& read)
{
    Settings controls;
    for_each_settings_member([&](const auto& member) {
        controls.*member.value = (read.*member.read).value_or(controls.*member.value);
    });
    return controls;
}

SettingsRead read_without_throwing(std::string_view text)
{
    try {
        return read_settings(text);
    } catch (...) {
        require(false, "the reader throws nothing");
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SettingsRead read = read_without_throwing(text);
    const SettingsRead reference = reference_read(text);
    require(same_members(read, reference), "the reader keeps what a whole-document reading gives");
    require(read.outcome.ok() == reference.outcome.ok(), "both refuse the same texts");
    require(read.outcome || same_description(read.outcome.error(), reference.outcome.error()),
        "the refusal is described in the library's words");

    const Settings controls = applied(read);
    const SettingsRead again = read_without_throwing(write_settings(controls));
    require(again.outcome.ok(), "a saved file reads back");
    require(applied(again) == controls, "what was applied survives a save");
    return 0;
}
