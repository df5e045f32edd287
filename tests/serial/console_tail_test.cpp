// The console's tail on a terminal of 20 columns: what follows the cursor, what takes it away,
// and the terminal it is never drawn on.
#include "scripted_link.h"
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct tail_case {
    const char* name;
    bool terminal;
    int columns;
    std::string before;  // written before the tail is set
    std::string after;   // written after it
    std::string console; // the bytes the console got
    std::string screen;  // what a terminal shows (CR LF for each LF)
};

class Tail : public ::testing::TestWithParam<tail_case> {};

TEST_P(Tail, FollowsTheCursorAndKeepsTheText) {
    const tail_case& c = GetParam();
    test::scripted_link link;
    link.terminal = c.terminal;
    link.columns = c.columns;
    link.out.print("%s", c.before.c_str());
    link.out.set_tail("  12 of 33");
    link.out.print("%s", c.after.c_str());
    EXPECT_EQ(link.console, c.console);
    std::string shown;
    for (const char b : link.console) {
        shown += b == '\n' ? std::string("\r\n") : std::string(1, b);
    }
    test::terminal_screen screen(20, 4);
    screen.feed(shown);
    EXPECT_EQ(screen.text(), c.screen);
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, Tail,
    ::testing::Values(
        // Drawn after the cursor, taken away before the next mark and drawn after it.
        tail_case{"after_marks", true, 20, "C**", "*",
                  "C**  12 of 33\x1b[10D\x1b[K"
                  "*  12 of 33\x1b[10D",
                  "C***  12 of 33\n"},
        // A carriage return leaves the line's text right of the cursor: the tail waits, and
        // the line end that follows takes it away without erasing the marks.
        tail_case{"carriage_return", true, 20, "C**", "\r\n", "C**  12 of 33\x1b[10D\x1b[K\r\n",
                  "C**\n"},
        // Cut one column before the right edge.
        tail_case{"cut_at_the_edge", true, 20, "0123456789012345", "", "0123456789012345  1\x1b[3D",
                  "0123456789012345  1\n"},
        // A file, or a console whose cursor cannot move within a line: nothing of it.
        tail_case{"file", false, 20, "C**", "*", "C***", "C***\n"},
        tail_case{"no_columns", true, 0, "C**", "*", "C***", "C***\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
