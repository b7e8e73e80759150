#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

// What every fuzz target shares: the entry point libFuzzer (or the corpus replay) calls, and the
// check that turns a broken property into an abort the fuzzer records as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

inline void require(bool holds, const char* property)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// The same for two texts that must be equal: both are printed, bytes outside printable ASCII
// escaped, so a finding shows what differed.
inline void require_same(const std::string& got, const std::string& expected, const char* property)
{
    if (got == expected)
        return;
    const auto print = [](const char* what, const std::string& text) {
        std::fprintf(stderr, "%s (%zu bytes): ", what, text.size());
        for (const char c : text.substr(0, 400)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F)
                std::fputc(byte, stderr);
            else
                std::fprintf(stderr, "\\x%02X", byte);
        }
        std::fputc('\n', stderr);
    };
    print("got", got);
    print("expected", expected);
    require(false, property);
}

// Takes the input apart from the front: a byte for a choice, then pieces of the rest.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : _rest(data, size) {}

    bool empty() const { return _rest.empty(); }
    std::uint8_t byte()
    {
        if (_rest.empty())
            return 0;
        const std::uint8_t value = _rest.front();
        _rest = _rest.subspan(1);
        return value;
    }
    // Up to length bytes, fewer at the end of the input.
    std::string take(std::size_t length)
    {
        const auto piece = _rest.first(std::min(length, _rest.size()));
        _rest = _rest.subspan(piece.size());
        return {piece.begin(), piece.end()};
    }
    std::string rest() { return take(_rest.size()); }

private:
    std::span<const std::uint8_t> _rest;
};
