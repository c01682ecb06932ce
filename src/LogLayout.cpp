/*
 * Formats run and data file numbers as names and parses them back; the strict checks reformat the
 * parsed number and accept only the identical spelling.
 */
#include "LogLayout.h"

#include <cstring>

namespace {

const uint64_t LargestNumber = 4294967295u;

std::string zero_filled(uint32_t n, std::string::size_type width)
{
    std::string digits = std::to_string(n);
    // The width is a minimum: 1234567 at width 6 keeps its seven digits.
    if (digits.size() < width) {
        digits.insert(0, width - digits.size(), '0');
    }
    return digits;
}

} // namespace

std::string RunName(uint32_t n)
{
    return "R" + zero_filled(n, 5);
}

std::string DataFileName(uint32_t n)
{
    return "D" + zero_filled(n, 6);
}

bool ParseNumberedName(const std::string& name, char prefix, std::string::size_type min_digits, uint32_t& n)
{
    if (name.size() < 1 + min_digits || name[0] != prefix) {
        return false;
    }
    uint64_t value = 0;
    for (std::string::size_type i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked at each digit, so a long digit string is refused before value can wrap in 64
        // bits.
        if (value > LargestNumber) {
            return false;
        }
    }
    n = static_cast<uint32_t>(value);
    return true;
}

bool IsRunName(const std::string& name, uint32_t& n)
{
    uint32_t parsed = 0;
    // R1 and R000001 both parse as 1 but fail here, as RunName(1) is R00001.
    if (!ParseNumberedName(name, 'R', 1, parsed) || name != RunName(parsed)) {
        return false;
    }
    n = parsed;
    return true;
}

bool IsDataFileName(const std::string& name, uint32_t& n)
{
    uint32_t parsed = 0;
    if (!ParseNumberedName(name, 'D', 1, parsed) || name != DataFileName(parsed)) {
        return false;
    }
    n = parsed;
    return true;
}

std::string CommentTime(std::time_t when)
{
    // The text from ctime ends in a newline, which is cut; a null result gives an empty string.
    const char* text = std::ctime(&when);
    return text != nullptr ? std::string(text, std::strcspn(text, "\n")) : std::string();
}
