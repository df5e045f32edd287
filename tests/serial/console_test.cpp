// The console's colour rule, the coloured lines, the final line end, and the marks of the wait
// for the monitor's first prompt, on a terminal and off it.
#include "scripted_link.h"
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test::scripted_link;

// The console text as a terminal's output processing passes it on: LF as CR LF.
std::string as_terminal_gets(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// --- Colour ---------------------------------------------------------------------------------

struct colour_case {
    const char* name;
    serial::colour_when when;
    bool terminal;
    bool no_color;
    bool coloured;
};

void PrintTo(const colour_case& c, std::ostream* os) {
    *os << c.name;
}

class ColourRule : public ::testing::TestWithParam<colour_case> {};

// A failure of two lines: each line in red, the line ends (the leading one included) outside
// the colour, so that the text between the sequences is the text itself.
TEST_P(ColourRule, WrapsEachLineOrNone) {
    const colour_case& c = GetParam();
    scripted_link link;
    link.terminal = c.terminal;
    link.out.choose_colour(c.when, c.no_color);
    link.out.print_toned(serial::tone::failure, "\nTimeout %d.\nhint\n", 3);
    EXPECT_EQ(link.console, c.coloured ? "\n\x1b[31mTimeout 3.\x1b[0m\n\x1b[31mhint\x1b[0m\n"
                                       : "\nTimeout 3.\nhint\n");
}

using W = serial::colour_when;

INSTANTIATE_TEST_SUITE_P(
    Choices, ColourRule,
    ::testing::Values(colour_case{"AutoTerminal", W::automatic, true, false, true},
                      colour_case{"AutoTerminalNoColor", W::automatic, true, true, false},
                      colour_case{"AutoPipe", W::automatic, false, false, false},
                      colour_case{"AlwaysPipe", W::always, false, false, true},
                      colour_case{"AlwaysOverridesNoColor", W::always, true, true, true},
                      colour_case{"NeverTerminal", W::never, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColourTones, GreenRedYellowOnTheScreen) {
    scripted_link link;
    link.terminal = true;
    link.out.choose_colour(W::automatic, false);
    link.out.print_toned(serial::tone::good, "ok\n");
    link.out.print_toned(serial::tone::failure, "bad\n");
    link.out.print_toned(serial::tone::warning, "careful");
    link.out.print(" plain\n");
    test::terminal_screen screen(80, 24);
    screen.feed(as_terminal_gets(link.console));
    EXPECT_EQ(screen.foreground(0, 0), 32);
    EXPECT_EQ(screen.foreground(1, 0), 31);
    EXPECT_EQ(screen.foreground(2, 0), 33);
    EXPECT_EQ(screen.foreground(2, 8), 0) << "the colour ends with its line's text";
    EXPECT_EQ(screen.text(), "ok\nbad\ncareful plain\n");
}

// --- The final line end -----------------------------------------------------------------------

TEST(EndLine, EndsAnOpenLineOnly) {
    struct end_case {
        const char* written;
        const char* after;
    };
    for (const end_case c : {end_case{"", ""}, end_case{"\nPress any key...", "\n"},
                             end_case{"done\n", ""}, end_case{"\r0001Kb of 4Kb", "\n"}}) {
        SCOPED_TRACE(c.written);
        scripted_link link;
        link.out.print("%s", c.written);
        link.out.end_line();
        EXPECT_EQ(link.console, std::string(c.written) + c.after);
    }
}

// Held echo text (a 0xC2 that may open a C1 control) goes out before the line end.
TEST(EndLine, ReleasesHeldTextFirst) {
    scripted_link link;
    link.out.hold("\xc2", 1);
    link.out.end_line();
    EXPECT_EQ(link.console, "\xc2\n");
}

// --- The marks of the first prompt's wait ----------------------------------------------------

// The marks line as it is drawn after `shown` seconds with `left` seconds of the budget left.
std::string marks(int shown, int left) {
    return "\rWaiting for the monitor: " + std::string(static_cast<std::size_t>(shown), '.') +
           (shown > 0 ? " " : "") + std::to_string(left) + " s left";
}

// No board: on a terminal a mark a second and the seconds left, redrawn in place by a carriage
// return alone (no control sequence); the line is ended when the budget is spent, so the
// timeout message starts a line of its own.
TEST(FirstPromptMarks, NoBoardOnATerminal) {
    scripted_link link;
    link.terminal = true;
    EXPECT_EQ(link.line.wait_for_first_prompt(serial::long_budget, serial::no_silence_limit),
              serial::prompt_outcome::budget_spent);
    EXPECT_EQ(link.empty_polls, serial::long_budget);
    std::string expected;
    for (int second = 0; second < 30; ++second) {
        expected += marks(second, 30 - second);
    }
    expected += marks(30, 0) + "\n";
    EXPECT_EQ(link.console, expected);
    test::terminal_screen screen(80, 24);
    screen.feed(as_terminal_gets(link.console));
    EXPECT_EQ(screen.text(), "Waiting for the monitor: .............................. 0 s left\n");
    EXPECT_EQ(link.console.find('\x1b'), std::string::npos);
}

// A board that answers after 2.5 s: the marks line is blanked and the monitor's text takes it.
TEST(FirstPromptMarks, ErasedWhenTheBoardTalks) {
    scripted_link link;
    link.terminal = true;
    link.preload(test::reply{}.silence(250).text("Orlik monitor\r\n:"));
    EXPECT_EQ(link.line.wait_for_first_prompt(serial::long_budget, serial::no_silence_limit),
              serial::prompt_outcome::seen);
    const std::string last = marks(2, 28);
    EXPECT_EQ(link.console, marks(0, 30) + marks(1, 29) + last + "\r" +
                                std::string(last.size() - 1, ' ') + "\r" + "Orlik monitor\r\n:");
    test::terminal_screen screen(80, 24);
    screen.feed(as_terminal_gets(link.console));
    EXPECT_EQ(screen.text(), "Orlik monitor\n:\n");
}

// Off a terminal, and in every later prompt wait, nothing is added to the echo.
TEST(FirstPromptMarks, NoneOffATerminalNorInLaterWaits) {
    {
        scripted_link link;
        EXPECT_EQ(link.line.wait_for_first_prompt(serial::long_budget, serial::no_silence_limit),
                  serial::prompt_outcome::budget_spent);
        EXPECT_EQ(link.console, "");
    }
    {
        scripted_link link;
        link.preload(test::reply{}.silence(250).text("Orlik\r\n:"));
        link.line.wait_for_first_prompt(serial::long_budget, serial::no_silence_limit);
        EXPECT_EQ(link.console, "Orlik\r\n:");
    }
    {
        scripted_link link;
        link.terminal = true;
        EXPECT_EQ(link.line.wait_for_prompt(serial::prompt_budget, serial::no_silence_limit),
                  serial::prompt_outcome::budget_spent);
        EXPECT_EQ(link.console, "");
    }
}

} // namespace
