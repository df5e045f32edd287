// The terminal model that screen tests rely on: byte streams and the screen they leave. The
// bytes are those a pseudo-terminal's reader gets, so a line end is CR LF (the line discipline's
// ONLCR), and a bare LF moves down without a carriage return.
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct screen_case {
    const char* name;
    std::string bytes;
    std::string screen; // text() of a 10x3 screen afterwards
    long scrolled = 0;
};

void PrintTo(const screen_case& c, std::ostream* os) {
    *os << c.name;
}

class Bytes : public ::testing::TestWithParam<screen_case> {};

TEST_P(Bytes, LeaveTheScreenATerminalShows) {
    const screen_case& c = GetParam();
    test::terminal_screen screen(10, 3);
    screen.feed(c.bytes);
    EXPECT_EQ(screen.text(), c.screen);
    EXPECT_EQ(screen.scrolled(), c.scrolled);
    EXPECT_EQ(screen.unknown_sequences(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, Bytes,
    ::testing::Values(
        screen_case{"carriage_return_overwrites", "0001Kb of 4Kb\r0002", "0001Kb of\n0002\n"},
        screen_case{"blanks_then_return", "abcdef\r   \rxy", "xy def\n"},
        screen_case{"line_feed_keeps_the_column", "ab\ncd", "ab\n  cd\n"},
        screen_case{"line_feeds_scroll", "a\r\nb\r\nc\r\nd\r\n", "c\nd\n", 2},
        screen_case{"wrap_waits_for_the_next_character", "0123456789\r", "0123456789\n"},
        screen_case{"cursor_up_and_erase_below", "a\nb\nc\x1b[2A\r\x1b[Jz", "z\n"},
        screen_case{"erase_to_line_end", "abcdef\r\x1b[2C\x1b[K", "ab\n"},
        screen_case{"position_and_colour", "\x1b[2;3H\x1b[32mok\x1b[0m", "\n  ok\n"},
        screen_case{"utf8_is_one_cell", "\xc2\xa9x\r\x1b[1Cy", "\xc2\xa9y\n"},
        screen_case{"hidden_cursor_and_saved_place",
                    "\x1b[?25lab\x1b"
                    "7\r\ncd\x1b"
                    "8e",
                    "abe\ncd\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, NotesTheLowestRowWrittenAndKeepsColours) {
    test::terminal_screen screen(10, 3);
    screen.feed("a\r\nb\r\nc\r\nd");
    EXPECT_EQ(screen.lowest_row_written(), 0);
    screen.feed("\x1b[1;1H\x1b[31mX");
    EXPECT_EQ(screen.lowest_row_written(), 1) << "row 0 of the screen is absolute row 1 now";
    EXPECT_EQ(screen.foreground(0, 0), 31);
    EXPECT_EQ(screen.scrollback(), std::vector<std::string>{"a"});
    screen.resize(4, 2);
    EXPECT_EQ(screen.text(), "X\nc\n") << "the rows below are cut off";
}

} // namespace
