/*
 * Turns a --serial-format text into a stamp_format, turns a serial_value into the bytes that
 * format gives, and finds where those bytes land in a flash plan. read_format gives either a
 * format or a refusal, and render takes that format with a value and gives either bytes or a
 * refusal. locate gives the image and offset for an address and length, and place_refusal words
 * any outcome other than inside. The binary names are compared before any text parsing, so a text
 * equal to one of them never becomes a text format.
 */
#include "stamp/stamp_format.h"

#include <cstdio>

namespace stamp {

namespace {

struct binary_name {
    const char* name;
    format_kind kind;
};

// Matched whole and case by case: "U32LE" or "u32le " is parsed as a text format and is then
// refused for having no conversion.
constexpr binary_name binary_names[] = {
    {"u16le", format_kind::u16le},
    {"u32le", format_kind::u32le},
    {"u32be", format_kind::u32be},
    {"u64le", format_kind::u64le},
};

// The digits of number in base (8, 10 or 16; upper: A-F), without sign or padding.
std::string digits_of(std::uint64_t number, int base, bool upper) {
    // The do-while gives "0" for zero, and prepending puts the most significant digit first: 255
    // in base 16 with upper gives "FF".
    const char* const set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), set[number % static_cast<unsigned>(base)]);
        number /= static_cast<unsigned>(base);
    } while (number != 0);
    return text;
}

} // namespace

format_check read_format(std::string_view text) {
    format_check check;
    for (const binary_name& binary : binary_names) {
        if (text == binary.name) {
            stamp_format format;
            format.kind = binary.kind;
            check.format = format;
            return check;
        }
    }
    stamp_format format;
    bool converted = false;
    // Literal characters and escapes go to before until the conversion is read, then to after.
    std::string* piece = &format.before;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            // A backslash at the very end reads next as a zero character, which is refused like
            // any other bad escape.
            const char next = at + 1 < text.size() ? text[at + 1] : '\0';
            if (next != '0' && next != '\\') {
                check.refusal = "a backslash must be followed by 0 (a zero byte) or \\";
                return check;
            }
            piece->push_back(next == '0' ? '\0' : '\\');
            ++at;
            continue;
        }
        if (c != '%') {
            piece->push_back(c);
            continue;
        }
        // "%%" is a literal percent on either side of the conversion and does not count as the
        // conversion.
        if (at + 1 < text.size() && text[at + 1] == '%') {
            piece->push_back('%');
            ++at;
            continue;
        }
        if (converted) {
            check.refusal = "it has more than one conversion (%% writes a %)";
            return check;
        }
        ++at;
        // Only the first 0 is the flag: "%06u" is zero_pad with width 6, and "%6u" is width 6
        // padded with spaces.
        if (at < text.size() && text[at] == '0') {
            format.zero_pad = true;
            ++at;
        }
        int width = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            width = width * 10 + (text[at] - '0');
            // Checking after each digit keeps the int from overflowing: "%33u" is refused once its
            // second digit makes 33.
            if (width > max_width) {
                check.refusal = "the width is more than " + std::to_string(max_width);
                return check;
            }
            ++at;
        }
        // A % at the end of the text reads as a zero character and is refused by the next check.
        const char conversion = at < text.size() ? text[at] : '\0';
        if (conversion != 'u' && conversion != 'd' && conversion != 'x' && conversion != 'X' &&
            conversion != 'o' && conversion != 's') {
            check.refusal = "a conversion must be %u, %d, %x, %X, %o or %s, with an optional 0 "
                            "flag and width";
            return check;
        }
        // %s may still have a width, and is then padded with spaces.
        if (conversion == 's' && format.zero_pad) {
            check.refusal = "%s takes no 0 flag";
            return check;
        }
        format.conversion = conversion;
        format.width = width;
        converted = true;
        piece = &format.after;
    }
    // A text with no conversion, plain or made only of %% and escapes, is no format.
    if (!converted) {
        check.refusal = "it is neither u16le, u32le, u32be, u64le nor a text with one conversion "
                        "such as ORL-%06u";
        return check;
    }
    check.format = format;
    return check;
}

std::optional<std::uint64_t> read_value(std::string_view text) {
    int base = 10;
    // "0x" needs at least one digit after it; "0x" alone stays base 10 and is refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Twenty characters is the length of UINT64_MAX in decimal; a longer hex text with leading
    // zeros is also refused here.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // value*base+digit fits exactly when value <= (UINT64_MAX-digit)/base, so
        // "18446744073709551616" is refused at its last digit.
        if (value > (UINT64_MAX - digit) / static_cast<unsigned>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) + digit;
    }
    return value;
}

std::string value_text(const serial_value& value) {
    // A list line keeps its own text even when it reads as a number, so "0x10" stays "0x10", not
    // "16"; only the counter, with empty text, is printed in decimal.
    return value.number && value.text.empty() ? std::to_string(*value.number) : value.text;
}

std::string render_refusal_line(const std::string& refusal) {
    return "The serial number cannot be stamped: " + refusal + ".\n";
}

std::optional<std::uint64_t> largest_value(const stamp_format& format) {
    switch (format.kind) {
    case format_kind::u16le:
        return 0xFFFFu;
    case format_kind::u32le:
    case format_kind::u32be:
        return 0xFFFFFFFFu;
    case format_kind::u64le:
        return UINT64_MAX;
    case format_kind::text:
        break;
    }
    return std::nullopt;
}

rendered_stamp render(const stamp_format& format, const serial_value& value) {
    rendered_stamp out;
    // %s needs no number: the line is padded with spaces on the left up to the width and kept
    // whole when longer, so width 8 and "AB12" give "    AB12".
    if (format.kind == format_kind::text && format.conversion == 's') {
        const std::string text = value_text(value);
        std::string field(text.size() < static_cast<std::size_t>(format.width)
                              ? static_cast<std::size_t>(format.width) - text.size()
                              : 0,
                          ' ');
        field += text;
        const std::string whole = format.before + field + format.after;
        out.bytes.assign(whole.begin(), whole.end());
        return out;
    }
    // Every other conversion needs a number, so a list line that read_value did not accept is
    // refused here.
    if (!value.number) {
        out.refusal = "the value \"" + value.text + "\" is not a whole number";
        return out;
    }
    const std::uint64_t number = *value.number;
    if (format.kind == format_kind::text) {
        // u and d both give decimal; the number is unsigned, so no sign is ever written.
        const int base = format.conversion == 'o'                               ? 8
                         : format.conversion == 'x' || format.conversion == 'X' ? 16
                                                                                : 10;
        std::string digits = digits_of(number, base, format.conversion == 'X');
        if (digits.size() < static_cast<std::size_t>(format.width)) {
            digits.insert(digits.begin(), static_cast<std::size_t>(format.width) - digits.size(),
                          format.zero_pad ? '0' : ' ');
        }
        const std::string whole = format.before + digits + format.after;
        out.bytes.assign(whole.begin(), whole.end());
        return out;
    }
    // Only binary kinds reach this point, so largest_value always has a value.
    const std::uint64_t largest = *largest_value(format);
    if (number > largest) {
        out.refusal = "the value " + std::to_string(number) + " does not fit in " +
                      std::to_string(format.kind == format_kind::u16le   ? 16
                                     : format.kind == format_kind::u64le ? 64
                                                                         : 32) +
                      " bits";
        return out;
    }
    const std::size_t width = format.kind == format_kind::u16le   ? 2
                              : format.kind == format_kind::u64le ? 8
                                                                  : 4;
    // Bytes go least significant first: 0x1234 in u16le gives 34 12.
    for (std::size_t k = 0; k < width; ++k) {
        out.bytes.push_back(static_cast<std::uint8_t>(number >> (8 * k)));
    }
    // u32be reverses the little-endian bytes: 0x01020304 gives 01 02 03 04.
    if (format.kind == format_kind::u32be) {
        std::vector<std::uint8_t> reversed(out.bytes.rbegin(), out.bytes.rend());
        out.bytes = reversed;
    }
    return out;
}

stamp_place locate(const flash::transfer_plan& plan, std::uint32_t address, std::size_t length) {
    stamp_place place;
    for (std::size_t k = 0; k < plan.images.size(); ++k) {
        const flash::planned_image& image = plan.images[k];
        const std::uint64_t start = image.offset;
        // Summed in 64 bits so that offset plus size cannot wrap.
        const std::uint64_t end = start + image.size;
        if (address < start || address >= end) {
            continue;
        }
        place.image = k;
        place.within = static_cast<std::uint32_t>(address - start);
        // The first image that holds the address decides; a stamp spilling past its end is
        // across_end even when the next image follows directly.
        place.outcome = address + static_cast<std::uint64_t>(length) <= end
                            ? place_outcome::inside
                            : place_outcome::across_end;
        return place;
    }
    // No image holds the address: the default outcome, outside, with image 0.
    return place;
}

std::string place_refusal(const flash::transfer_plan& plan, const stamp_place& place,
                          std::uint32_t address, std::size_t length) {
    // snprintf cuts a longer line to 199 characters.
    char line[200];
    if (place.outcome == place_outcome::across_end) {
        const flash::planned_image& image = plan.images[place.image];
        std::snprintf(line, sizeof line,
                      "The stamp of %zu bytes at 0x%X runs past the end of image %zu (0x%X, %u "
                      "bytes).\n",
                      length, static_cast<unsigned>(address), place.image + 1,
                      static_cast<unsigned>(image.offset), static_cast<unsigned>(image.size));
    } else if (place.outcome == place_outcome::outside) {
        std::snprintf(line, sizeof line, "The stamp at 0x%X is in no image of the data file.\n",
                      static_cast<unsigned>(address));
    } else {
        // An empty string means the place needs no refusal.
        return "";
    }
    return line;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // The high nibble comes first, so the byte 0x0A gives "0a".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

} // namespace stamp
