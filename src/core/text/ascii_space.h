#pragma once

// The whitespace of text typed into the window, numbers and hexadecimal alike: space, tab, line
// feed, vertical tab, form feed and carriage return, whatever the locale.
constexpr bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
