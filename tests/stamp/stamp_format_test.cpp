// The stamp's formats, the bytes each makes of a value, and where a stamp lands in a plan.
#include "case_name.h"
#include "stamp/stamp_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One render check: a format, plus either a counter number or a list line whose text is the value.
struct render_case {
    const char* format;
    std::uint64_t number;
    const char* text;  // a list line, or null for the counter's number
    std::string bytes; // expected, as raw bytes
};

class StampRender : public ::testing::TestWithParam<render_case> {};

TEST_P(StampRender, GivesTheExpectedBytes) {
    const render_case& c = GetParam();
    // A format that read_format refuses fails here, with its refusal text shown.
    const stamp::format_check check = stamp::read_format(c.format);
    ASSERT_TRUE(check.format) << check.refusal;
    stamp::serial_value value;
    // A list line keeps its text and also gets a number when read_value accepts it. So 77 renders
    // as SN00077, and 0x10 gives the byte 0x10 first in u32le. A MAC line gets no number, so only
    // %s can use it.
    if (c.text != nullptr) {
        value.text = c.text;
        value.number = stamp::read_value(value.text);
    } else {
        value.number = c.number;
    }
    const stamp::rendered_stamp out = stamp::render(*check.format, value);
    ASSERT_EQ(out.refusal, "");
    // The bytes are compared as a string, so embedded zero bytes count; the s-suffixed literals
    // keep them in the expected value.
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), c.bytes);
}

using namespace std::string_literals;

// Worked cases: %2u with 12345 keeps all five digits, %6d pads 17 to six characters with spaces,
// %% gives one percent sign and a doubled backslash gives one backslash. The names come from
// case_name, because formats hold signs that gtest names cannot.
INSTANTIATE_TEST_SUITE_P(
    Formats, StampRender,
    ::testing::Values(
        render_case{"ORL-%06u", 1234, nullptr, "ORL-001234"},
        render_case{"ORL-%06u\\0", 42, nullptr, "ORL-000042\0"s},
        render_case{"%u", 0, nullptr, "0"}, render_case{"%6d|", 17, nullptr, "    17|"},
        render_case{"0x%08X", 0xBEEF, nullptr, "0x0000BEEF"},
        render_case{"%x", 0xBEEF, nullptr, "beef"}, render_case{"%o", 8, nullptr, "10"},
        render_case{"100%% %u", 7, nullptr, "100% 7"}, render_case{"a\\\\b%u", 1, nullptr, "a\\b1"},
        render_case{"%2u", 12345, nullptr, "12345"}, // a width is the least, never a cut
        render_case{"MAC=%s;", 0, "00:11:22:33:44:55", "MAC=00:11:22:33:44:55;"},
        render_case{"SN%05u", 0, "77", "SN00077"}, // a list line of digits is a number
        render_case{"u16le", 0x1234, nullptr, "\x34\x12"s},
        render_case{"u32le", 0x01020304, nullptr, "\x04\x03\x02\x01"s},
        render_case{"u32be", 0x01020304, nullptr, "\x01\x02\x03\x04"s},
        render_case{"u64le", 0x0102030405060708, nullptr, "\x08\x07\x06\x05\x04\x03\x02\x01"s},
        render_case{"u16le", 0xFFFF, nullptr, "\xFF\xFF"s},
        render_case{"u32le", 0, "0x10", "\x10\x00\x00\x00"s}),
    [](const auto& info) { return test::case_name(info.param.format, info.index); });

// A format that read_format must refuse, together with a piece of text that its refusal must
// contain.
struct refusal_case {
    const char* format;
    const char* refusal_piece;
};

class StampFormatRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(StampFormatRefused, SaysWhy) {
    const stamp::format_check check = stamp::read_format(GetParam().format);
    EXPECT_FALSE(check.format);
    EXPECT_NE(check.refusal.find(GetParam().refusal_piece), std::string::npos) << check.refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StampFormatRefused,
    ::testing::Values(
        refusal_case{"ORL-", "neither u16le"}, refusal_case{"", "neither u16le"},
        refusal_case{"u24le", "neither u16le"}, refusal_case{"%u-%u", "more than one conversion"},
        refusal_case{"%n", "a conversion must be"},
        refusal_case{"%s%n", "more than one conversion"},
        refusal_case{"%ld", "a conversion must be"}, refusal_case{"%-5u", "a conversion must be"},
        refusal_case{"%.3u", "a conversion must be"}, refusal_case{"%*u", "a conversion must be"},
        refusal_case{"%", "a conversion"}, refusal_case{"%033u", "the width is more than 32"},
        refusal_case{"%05s", "%s takes no 0 flag"},
        refusal_case{"a\\n%u", "a backslash must be followed by 0"}),
    [](const auto& info) { return test::case_name(info.param.format, info.index); });

// 0x10000 is 65536, one past the largest 16-bit value, so u16le refuses it. 0x100000000 is one
// past 32 bits: u32be refuses it and u64le accepts it.
TEST(StampRender, RefusesAValueThatDoesNotFitOrIsNoNumber) {
    stamp::serial_value big;
    big.number = 0x10000;
    EXPECT_EQ(stamp::render(*stamp::read_format("u16le").format, big).refusal,
              "the value 65536 does not fit in 16 bits");
    big.number = 0x100000000;
    EXPECT_NE(stamp::render(*stamp::read_format("u32be").format, big).refusal, "");
    EXPECT_EQ(stamp::render(*stamp::read_format("u64le").format, big).refusal, "");
    stamp::serial_value mac;
    // A text that read_value cannot read as a whole number gives no number, so the integer formats
    // refuse it, %u included.
    mac.text = "00:11:22";
    EXPECT_EQ(stamp::render(*stamp::read_format("u32le").format, mac).refusal,
              "the value \"00:11:22\" is not a whole number");
    EXPECT_NE(stamp::render(*stamp::read_format("%u").format, mac).refusal, "");
}

TEST(StampValue, ReadsDecimalAndHexadecimalUpTo64Bits) {
    // 18446744073709551615 is the largest value accepted; one more overflows 64 bits and gives no
    // value.
    EXPECT_EQ(stamp::read_value("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(stamp::read_value("18446744073709551616"), std::nullopt);
    EXPECT_EQ(stamp::read_value("0x1F"), 31U);
    // No sign is allowed and no blank on either side; 0x needs at least one digit, and a letter
    // after decimal digits is refused.
    for (const char* bad : {"", "-1", " 1", "1 ", "0x", "12a", "+3"}) {
        EXPECT_EQ(stamp::read_value(bad), std::nullopt) << bad;
    }
}

struct place_case {
    const char* name;
    std::uint32_t address;
    std::size_t length;
    stamp::place_outcome outcome;
    std::size_t image;
    std::uint32_t within;
};

class StampPlace : public ::testing::TestWithParam<place_case> {};

// Two images: 0x1000 to 0x10FF and 0x8000 to 0x8009.
TEST_P(StampPlace, IsWhollyInsideOneImageOrRefused) {
    const place_case& c = GetParam();
    flash::transfer_plan plan;
    plan.images = {{0x1000, 0x100, 0, ""}, {0x8000, 10, 0x100, ""}};
    const stamp::stamp_place place = stamp::locate(plan, c.address, c.length);
    EXPECT_EQ(place.outcome, c.outcome);
    const std::string line = stamp::place_refusal(plan, place, c.address, c.length);
    if (c.outcome == stamp::place_outcome::inside) {
        EXPECT_EQ(place.image, c.image);
        EXPECT_EQ(place.within, c.within);
        EXPECT_EQ(line, "");
    } else {
        // Every refusal line ends in a newline. For refused cases the image and within fields are
        // not checked.
        EXPECT_EQ(line.back(), '\n');
    }
}

// 0x10FC plus 4 ends exactly at 0x1100 and is still inside; 0x10FD plus 4 reaches one byte past
// it. 0x0FFE plus 4 starts before the first image and is outside, even though its last two bytes
// fall inside it.
INSTANTIATE_TEST_SUITE_P(
    Plans, StampPlace,
    ::testing::Values(
        place_case{"first_byte", 0x1000, 4, stamp::place_outcome::inside, 0, 0},
        place_case{"last_bytes", 0x10FC, 4, stamp::place_outcome::inside, 0, 0xFC},
        place_case{"second_image", 0x8002, 8, stamp::place_outcome::inside, 1, 2},
        place_case{"one_past_the_end", 0x10FD, 4, stamp::place_outcome::across_end, 0, 0},
        place_case{"across_the_second", 0x8008, 4, stamp::place_outcome::across_end, 1, 0},
        place_case{"before_every_image", 0x0FFE, 4, stamp::place_outcome::outside, 0, 0},
        place_case{"between_images", 0x1100, 1, stamp::place_outcome::outside, 0, 0},
        place_case{"after_every_image", 0x800A, 1, stamp::place_outcome::outside, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StampPlace, RefusalLinesNameTheImage) {
    flash::transfer_plan plan;
    plan.images = {{0x1000, 0x100, 0, ""}};
    // Four bytes at 0x10FE reach 0x1101, past the image's last byte 0x10FF. The message counts
    // images from 1 although the image's index is 0.
    EXPECT_EQ(stamp::place_refusal(plan, stamp::locate(plan, 0x10FE, 4), 0x10FE, 4),
              "The stamp of 4 bytes at 0x10FE runs past the end of image 1 (0x1000, 256 "
              "bytes).\n");
    EXPECT_EQ(stamp::place_refusal(plan, stamp::locate(plan, 0x2000, 4), 0x2000, 4),
              "The stamp at 0x2000 is in no image of the data file.\n");
}

} // namespace
