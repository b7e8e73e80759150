// Any bytes as the settings file. The reader never throws, agrees member by member and in its
// description of a fault with a plain reading of the whole document, and what it gives, applied to
// the controls in their fixed order, is saved and read back unchanged.
#include "core/settings_file.h"
#include "core/traffic.h"
#include "core/utf8.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

template <typename T>
void read_member(const json& document, const char* key, std::optional<T>& field)
{
    if (document.contains(key))
        field = document.at(key).get<T>();
}

// The whole document in memory, then each member in order: fine for a fuzzer's short inputs.
SettingsRead reference_read(std::string_view text)
{
    SettingsRead read;
    try {
        const json document = json::parse(text);
        (void)document.get<json::object_t>(); // anything else is refused here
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

bool same_members(const SettingsRead& a, const SettingsRead& b)
{
    return a.mode == b.mode && a.com_port == b.com_port && a.baudrate == b.baudrate
        && a.bytesize == b.bytesize && a.parity == b.parity && a.ip == b.ip && a.port == b.port
        && a.tcp_mode == b.tcp_mode && a.autoscroll == b.autoscroll
        && a.display_format == b.display_format && a.append_crlf == b.append_crlf;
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
    controls.mode = read.mode.value_or(controls.mode);
    controls.com_port = read.com_port.value_or(controls.com_port);
    controls.baudrate = read.baudrate.value_or(controls.baudrate);
    controls.bytesize = read.bytesize.value_or(controls.bytesize);
    controls.parity = read.parity.value_or(controls.parity);
    controls.ip = read.ip.value_or(controls.ip);
    controls.port = read.port.value_or(controls.port);
    controls.tcp_mode = read.tcp_mode.value_or(controls.tcp_mode);
    controls.autoscroll = read.autoscroll.value_or(controls.autoscroll);
    controls.display_format = read.display_format.value_or(controls.display_format);
    controls.append_crlf = read.append_crlf.value_or(controls.append_crlf);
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
    require(read.error.has_value() == reference.error.has_value(), "both refuse the same texts");
    require(!read.error || same_description(*read.error, *reference.error),
        "the refusal is described in the library's words");

    const Settings controls = applied(read);
    const SettingsRead again = read_without_throwing(write_settings(controls));
    require(!again.error, "a saved file reads back");
    require(applied(again) == controls, "what was applied survives a save");
    return 0;
}
