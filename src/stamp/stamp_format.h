// The serial-number stamp: the format a value is written in (a text with one integer
// conversion, or a binary integer of fixed width), the bytes a value becomes, and where those
// bytes land in a checked flash plan. vantrel and orlik-image share these checks, so that a
// recipe one of them accepts the other accepts too, with the same lines.
#pragma once

#include "flash/flash_plan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stamp {

enum class format_kind { text, u16le, u32le, u32be, u64le };

// A format as read from its text. A text format is the text before the conversion, the
// conversion (u, d, x, X, o, or s for a list's line as it is) with its 0 flag and width, and the
// text after it; the escapes \0 (a zero byte) and \\ are resolved.
struct stamp_format {
    format_kind kind = format_kind::text;
    std::string before;
    std::string after;
    char conversion = 'u';
    bool zero_pad = false;
    int width = 0;
};

// The widest field of a text conversion.
inline constexpr int max_width = 32;

struct format_check {
    std::optional<stamp_format> format;
    std::string refusal; // why the text is no format (no tool name, no line end)
};

// Reads a --serial-format text.
format_check read_format(std::string_view text);

// A value to stamp: a number (the ledger's counter, or a list line of digits), or a list line's
// text.
struct serial_value {
    std::optional<std::uint64_t> number;
    std::string text; // the list's line; empty for the counter
};

// A whole decimal number, or hexadecimal after "0x", of up to 64 bits; nothing otherwise.
std::optional<std::uint64_t> read_value(std::string_view text);

// The value's text as the ledger and the record give it: the number in decimal, or the line.
std::string value_text(const serial_value& value);

struct rendered_stamp {
    std::vector<std::uint8_t> bytes;
    std::string refusal; // why the value cannot be written in the format; empty when it can
};

// The bytes of value in format: a text conversion of a number, the line's text for %s, or the
// binary integer. A value that is not a number where the format needs one, or a number too
// large for a binary width, is refused.
rendered_stamp render(const stamp_format& format, const serial_value& value);

// The line that refuses a value render refused, with its line end.
std::string render_refusal_line(const std::string& refusal);

// The largest number a binary format holds (none for a text format).
std::optional<std::uint64_t> largest_value(const stamp_format& format);

// Where a stamp lands in a plan.
enum class place_outcome {
    inside,     // wholly inside image `image`
    across_end, // begins inside image `image` and runs past its end
    outside,    // begins in no image of the plan
};

struct stamp_place {
    place_outcome outcome = place_outcome::outside;
    std::size_t image = 0;    // counted from 0
    std::uint32_t within = 0; // the stamp's offset within the image
};

stamp_place locate(const flash::transfer_plan& plan, std::uint32_t address, std::size_t length);

// The line that refuses a stamp that is not wholly inside one image, with its line end.
std::string place_refusal(const flash::transfer_plan& plan, const stamp_place& place,
                          std::uint32_t address, std::size_t length);

// The bytes in lowercase hexadecimal, two digits a byte.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

} // namespace stamp
