// Any values in the controls. The saved line is pure printable ASCII, holds the members in their
// fixed order, and reads back to the same values; text that is not UTF-8 (which the window never
// holds) still gives a file that reads back whole.
#include "core/settings_file.h"
#include "core/traffic.h"
#include "core/utf8.h"
#include "fuzz_check.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    Settings settings;
    std::string* const texts[] = {&settings.mode, &settings.com_port, &settings.baudrate,
        &settings.bytesize, &settings.parity, &settings.ip, &settings.port, &settings.tcp_mode,
        &settings.display_format};
    bool all_utf8 = true;
    for (std::string* text : texts) {
        *text = input.take(input.byte());
        all_utf8 = all_utf8 && utf8_with_replacement(as_bytes(*text)) == *text;
    }
    settings.autoscroll = (flags & 1) != 0;
    settings.append_crlf = (flags & 2) != 0;

    const std::string line = write_settings(settings);
    for (char c : line)
        require(c >= 0x20 && c < 0x7F, "the file is printable ASCII");
    const char* const keys[] = {"mode", "com_port", "baudrate", "bytesize", "parity", "ip", "port",
        "tcp_mode", "autoscroll", "display_format", "append_crlf"};
    std::size_t previous = 0;
    for (const char* key : keys) {
        // A quotation mark inside a value is escaped, so this finds the key itself.
        const std::size_t at = line.find("\"" + std::string(key) + "\": ");
        require(at != std::string::npos && at >= previous, "the members stand in their order");
        previous = at;
    }

    const SettingsRead read = read_settings(line);
    require(!read.error, "a saved file reads back");
    require(read.mode && read.com_port && read.baudrate && read.bytesize && read.parity && read.ip
            && read.port && read.tcp_mode && read.autoscroll && read.display_format
            && read.append_crlf,
        "every member is in the file");
    require(*read.autoscroll == settings.autoscroll && *read.append_crlf == settings.append_crlf,
        "the switches read back");
    const std::string* const read_texts[] = {&*read.mode, &*read.com_port, &*read.baudrate,
        &*read.bytesize, &*read.parity, &*read.ip, &*read.port, &*read.tcp_mode,
        &*read.display_format};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string& back = *read_texts[i];
        if (all_utf8)
            require(back == *texts[i], "each text reads back unchanged");
        else
            require(utf8_with_replacement(as_bytes(back)) == back, "what reads back is UTF-8");
    }
    return 0;
}
