#pragma once

#include <cstdint>
#include <span>
#include <string>

// Decodes bytes as UTF-8 and gives valid UTF-8 back: each ill-formed sequence (its maximal subpart,
// as Unicode recommends) becomes one U+FFFD replacement character.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// Appends the decoded text to out instead of returning it.
void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out);
