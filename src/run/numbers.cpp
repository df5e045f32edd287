#include "run/numbers.h"

#include <string>

namespace run {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

// What a value does that does not fit in 32 bits.
enum class overflow {
    saturate, // becomes 0xFFFFFFFF, as the unsigned text-to-number conversion does
    wrap,     // keeps its low 32 bits, as the monitor's addresses are read
};

// The unsigned text-to-number conversion in a fixed base, 32 bits wide: leading white space
// and one sign, base 16's own "0x" prefix, then the digits; a '-' negates modulo 2^32. The
// cursor moves past the digits and stays where it was when no digit follows (false).
bool convert(const char*& cursor, int base, overflow mode, std::uint32_t& out,
             bool* too_large = nullptr) {
    const char* p = cursor;
    while (is_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        p += 2;
    }
    if (digit_value(*p) >= base) {
        out = 0;
        return false;
    }
    std::uint64_t value = 0;
    bool saturated = false;
    for (; digit_value(*p) < base; ++p) {
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(*p));
        if (value > 0xFFFFFFFFu) {
            if (too_large != nullptr) {
                *too_large = true;
            }
            if (mode == overflow::saturate) {
                saturated = true;
            }
            value &= 0xFFFFFFFFu;
        }
    }
    cursor = p;
    const auto result = saturated ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
    out = negative ? static_cast<std::uint32_t>(0u - result) : result;
    return true;
}

} // namespace

std::uint32_t parse_number(const char*& cursor) {
    if (*cursor == ' ') {
        ++cursor;
    }
    if (*cursor == '\0') {
        return 0;
    }
    int base = 10;
    if (*cursor == '0') {
        ++cursor;
        base = 8;
        if (*cursor == 'x' || *cursor == 'X') {
            ++cursor;
            base = 16;
        }
    }
    std::uint32_t value = 0;
    convert(cursor, base, overflow::saturate, value);
    switch (*cursor) {
    case 'b':
    case 'B':
        ++cursor;
        break;
    case 'k':
    case 'K':
        ++cursor;
        value <<= 10;
        break;
    case 'm':
    case 'M':
        ++cursor;
        value <<= 20;
        break;
    case 'g':
    case 'G':
        ++cursor;
        value <<= 30;
        break;
    default:
        break;
    }
    if (*cursor == ',') {
        ++cursor;
    }
    return value;
}

std::uint32_t parse_number_noting_shift(const char*& cursor, bool& bits_shifted_out) {
    const char* const start = cursor;
    const std::uint32_t value = parse_number(cursor);
    bits_shifted_out = false;
    // The suffix is the last letter taken, before an optional ','. k, m and g are digits in no
    // base the syntax has, so such a letter there is always the suffix.
    const char* end = cursor;
    if (end > start && end[-1] == ',') {
        --end;
    }
    if (end == start) {
        return value;
    }
    unsigned shift = 0;
    switch (end[-1]) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return value;
    }
    // The number before the suffix, read alone, and the bits its shift pushes past bit 31.
    const std::string digits(start, end - 1);
    const char* rest = digits.c_str();
    bits_shifted_out = (parse_number(rest) >> (32 - shift)) != 0;
    return value;
}

checked_number read_whole_number(const char* text, bool suffixes) {
    checked_number result;
    const char* p = text;
    int base = 10;
    if (*p == '0') {
        ++p;
        base = 8;
        if (*p == 'x' || *p == 'X') {
            ++p;
            base = 16;
        }
    }
    // The digits begin right here: convert() would also take white space and a sign. A lone "0"
    // is the number 0; "0x" with no digit is no number.
    bool too_large = false;
    std::uint32_t value = 0;
    if (digit_value(*p) < base) {
        convert(p, base, overflow::saturate, value, &too_large);
    } else if (base != 8) {
        return result;
    }
    int shift = 0;
    if (suffixes) {
        switch (*p) {
        case 'b':
        case 'B':
            shift = 0;
            ++p;
            break;
        case 'k':
        case 'K':
            shift = 10;
            ++p;
            break;
        case 'm':
        case 'M':
            shift = 20;
            ++p;
            break;
        case 'g':
        case 'G':
            shift = 30;
            ++p;
            break;
        default:
            break;
        }
    }
    if (*p != '\0') {
        return result;
    }
    if (too_large || (static_cast<std::uint64_t>(value) << shift) > 0xFFFFFFFFu) {
        result.verdict = number_verdict::too_large;
        return result;
    }
    result.verdict = number_verdict::valid;
    result.value = value << shift;
    return result;
}

bool read_hex(const char* text, std::uint32_t& out) {
    return convert(text, 16, overflow::wrap, out);
}

} // namespace run
