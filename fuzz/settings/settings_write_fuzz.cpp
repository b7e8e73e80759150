// Any values in the controls. The saved line is pure printable ASCII, holds the members in their
// fixed order, and reads back to the same values; text that is not UTF-8 (which the window never
// holds) still gives a file that reads back whole.
#include "core/base/traffic.h"
#include "core/settings/settings_file.h"
#include "core/text/utf8.h"
#include "fuzz_check.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace {

template <typename Member>
constexpr bool is_text = std::is_same_v<typename Member::Value, std::string>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    Settings settings;
    bool all_utf8 = true;
    unsigned switch_bit = 1;
    for_each_settings_member([&]<typename Member>(const Member& member) {
        auto& value = settings.*member.value;
        if constexpr (is_text<Member>) {
            value = input.take(input.byte());
            all_utf8 = all_utf8 && utf8_with_replacement(as_bytes(value)) == value;
        } else {
            value = (flags & switch_bit) != 0;
            switch_bit <<= 1;
        }
    });

    const std::string line = write_settings(settings);
    for (char c : line)
        require(c >= 0x20 && c < 0x7F, "the file is printable ASCII");
    std::size_t previous = 0;
    for_each_settings_member([&](const auto& member) {
        // A quotation mark inside a value is escaped, so this finds the key itself.
        const std::size_t at = line.find("\"" + std::string(member.key) + "\": ");
        require(at != std::string::npos && at >= previous, "the members stand in their order");
        previous = at;
    });

    const SettingsRead read = read_settings(line);
    require(read.outcome.ok(), "a saved file reads back");
    for_each_settings_member([&]<typename Member>(const Member& member) {
        const auto& back = read.*member.read;
        require(back.has_value(), "every member is in the file");
        if constexpr (is_text<Member>) {
            if (!all_utf8) {
                require(
                    utf8_with_replacement(as_bytes(*back)) == *back, "what reads back is UTF-8");
                return;
            }
        }
        require(*back == settings.*member.value, "each value reads back unchanged");
    });
    return 0;
}
