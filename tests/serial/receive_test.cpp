// The receive primitives against a scripted line: what they echo, what they
// leave on the line, and how they spend their budgets of empty polls.
#include "scripted_link.h"

#include <gtest/gtest.h>

namespace {

using test::reply;
using test::scripted_link;

TEST(DrainEcho, SilentLineReturnsAfterOnePoll) {
    scripted_link link;
    EXPECT_EQ(link.line.drain_echo(nullptr, 0), 0);
    EXPECT_EQ(link.reads, 1);
    EXPECT_EQ(link.console, "");
}

TEST(DrainEcho, CaptureStopsReadingAtMax) {
    scripted_link link;
    std::string sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(static_cast<char>('a' + i % 26));
    }
    link.preload(reply{}.text(sent));
    std::uint8_t kept[101] = {};
    EXPECT_EQ(link.line.drain_echo(kept, 100), 100);
    EXPECT_EQ(link.pending(), 200u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kept), 100), sent.substr(0, 100));
    EXPECT_EQ(kept[100], 0) << "the kept bytes are not terminated by the drain";
}

TEST(DrainEcho, CountsEveryByteWithoutCapture) {
    scripted_link link;
    link.preload(reply{}.text("Segment: 2000\r\n"));
    EXPECT_EQ(link.line.drain_echo(nullptr, 0), 15);
    EXPECT_EQ(link.console, "Segment: 2000\r\n");
}

struct display_case {
    std::uint8_t byte;
    std::string shown;
};

void PrintTo(const display_case& c, std::ostream* os) {
    *os << "byte " << static_cast<int>(c.byte);
}

class DisplayEcho : public ::testing::TestWithParam<display_case> {};

TEST_P(DisplayEcho, ShowsByteInItsForm) {
    scripted_link link;
    link.preload(reply{}.data({GetParam().byte}));
    link.line.drain_echo(nullptr, 0);
    EXPECT_EQ(link.console, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DisplayEcho,
                         ::testing::Values(display_case{'A', "A"}, display_case{' ', " "},
                                           display_case{0x7F, "\x7F"}, display_case{'\n', "\n"},
                                           display_case{'\r', "\r"},
                                           display_case{0x07, std::string("[\x07 07]\n")},
                                           display_case{0xE9, std::string("[\xE9 e9]\n")},
                                           display_case{0x00, std::string("[\0 00]\n", 7)},
                                           display_case{0x1B, std::string("[\x1B 1b]\n")},
                                           display_case{0x80, std::string("[\x80 80]\n")}));

// On a terminal the bytes that steer it are shown in the bracket form with a '.' in their place,
// by both echo forms; into a file or a pipe every byte goes as it always has.
struct terminal_case {
    std::uint8_t byte;
    std::string plain_on_terminal;   // wait_prompt's echo with a terminal as the console
    std::string display_on_terminal; // drain_echo's
};

void PrintTo(const terminal_case& c, std::ostream* os) {
    *os << "byte " << static_cast<int>(c.byte);
}

class TerminalEcho : public ::testing::TestWithParam<terminal_case> {};

TEST_P(TerminalEcho, StopsTheBytesThatSteerTheTerminal) {
    const auto& c = GetParam();
    for (const bool terminal : {true, false}) {
        scripted_link plain;
        plain.terminal = terminal;
        plain.preload(reply{}.data({c.byte}).text(":"));
        plain.line.wait_prompt(3000);
        EXPECT_EQ(plain.console,
                  (terminal ? c.plain_on_terminal : std::string(1, static_cast<char>(c.byte))) +
                      ":")
            << "terminal " << terminal;

        scripted_link display;
        display.terminal = terminal;
        display.preload(reply{}.data({c.byte}));
        display.line.drain_echo(nullptr, 0);
        scripted_link file; // the form the display echo has always had
        file.preload(reply{}.data({c.byte}));
        file.line.drain_echo(nullptr, 0);
        EXPECT_EQ(display.console, terminal ? c.display_on_terminal : file.console)
            << "terminal " << terminal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TerminalEcho,
    ::testing::Values(
        terminal_case{0x1B, "[. 1b]\n", "[. 1b]\n"}, terminal_case{0x9B, "[. 9b]\n", "[. 9b]\n"},
        terminal_case{0x0E, "[. 0e]\n", "[. 0e]\n"}, terminal_case{0x00, "[. 00]\n", "[. 00]\n"},
        terminal_case{0x1F, "[. 1f]\n", "[. 1f]\n"},
        // harmless controls keep their forms
        terminal_case{0x07, "\x07", "[\x07 07]\n"}, terminal_case{0x08, "\x08", "[\x08 08]\n"},
        terminal_case{'\t', "\t", "[\t 09]\n"}, terminal_case{'\n', "\n", "\n"},
        terminal_case{'\r', "\r", "\r"}, terminal_case{'A', "A", "A"},
        terminal_case{0x7F, "\x7F", "\x7F"}, terminal_case{0x9A, "\x9A", "[\x9A 9a]\n"},
        terminal_case{0xE9, "\xE9", "[\xE9 e9]\n"}));

// wait_control echoes plainly too: an OSC title sequence shows its text, not its effect.
TEST(TerminalEcho, WaitControlKeepsTheTerminalSafe) {
    scripted_link link;
    link.terminal = true;
    link.preload(reply{}.data({0x0E, ']', '0', ';', 'x', 0x07, 0x9B, '2', 'J'}).data({0x06}));
    EXPECT_EQ(link.line.wait_control(100), serial::control::ack);
    EXPECT_EQ(link.console, "[. 0e]\n]0;x\x07[. 9b]\n2J");
}

TEST(WaitPrompt, SilentLineSpendsTheBudget) {
    scripted_link link;
    EXPECT_EQ(static_cast<int>(link.line.wait_prompt(3000)), 0);
    EXPECT_EQ(link.empty_polls, 3000);
    EXPECT_TRUE(link.pauses.empty()) << "the read time-out alone paces the prompt wait";
}

TEST(WaitPrompt, BudgetStopsCountingAfterTheFirstByte) {
    scripted_link link;
    // Ten empty polls before the first byte with a budget of 20, then far more
    // silence than the budget: the wait goes on to the ':'.
    link.preload(reply{}.silence(10).text("x").silence(5000).text("yz:rest"));
    EXPECT_EQ(static_cast<int>(link.line.wait_prompt(20)), 1);
    EXPECT_EQ(link.console, "xyz:");
    EXPECT_EQ(link.pending(), 4u) << "the rest of the line stays unread";
}

TEST(WaitPrompt, ZeroBudgetNeverRunsOut) {
    scripted_link link;
    link.preload(reply{}.silence(4000).text(":"));
    EXPECT_EQ(static_cast<int>(link.line.wait_prompt(0)), 1);
}

TEST(WaitPrompt, FailedReadsCountAsEmptyPolls) {
    scripted_link link;
    link.preload(reply{}.fail_read(5).fail_read(5));
    EXPECT_EQ(static_cast<int>(link.line.wait_prompt(3)), 0);
    EXPECT_EQ(link.reads, 3);
}

class WaitControlReturns : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(WaitControlReturns, ControlByteWithoutEcho) {
    scripted_link link;
    link.preload(reply{}.text("loader says hi").data({GetParam()}).text("after"));
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000)), GetParam());
    EXPECT_EQ(link.console, "loader says hi");
    EXPECT_EQ(link.pending(), 5u);
}

INSTANTIATE_TEST_SUITE_P(ControlBytes, WaitControlReturns,
                         ::testing::Values(serial::ENQ, serial::ACK, serial::NAK, serial::ESC));

TEST(WaitControl, OtherBytesAreEchoedPlain) {
    scripted_link link;
    link.preload(reply{}.data({serial::BEL, 0x00, 0xE9, serial::ACK}));
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000)), serial::ACK);
    EXPECT_EQ(link.console, std::string("\x07\0\xE9", 3));
}

TEST(WaitControl, BudgetIsCountedOverTheWholeCall) {
    struct budget_case {
        int budget;
        int result;
    };
    // Gaps of 2 and 1 empty polls in the stream use 3 units of budget in all.
    for (const auto& c : {budget_case{3, serial::ACK}, budget_case{2, 0}}) {
        scripted_link link;
        link.preload(reply{}.text("ab").silence(2).text("c").silence(1).data({serial::ACK}));
        EXPECT_EQ(static_cast<int>(link.line.wait_control(c.budget)), c.result)
            << "budget " << c.budget;
        EXPECT_EQ(link.pauses, std::vector<std::uint32_t>(std::min(c.budget, 3), 1u));
    }
}

TEST(WaitControl, SilentLineGivesUpAtTheEmptyPollAfterTheBudget) {
    scripted_link link;
    EXPECT_EQ(static_cast<int>(link.line.wait_control(100)), 0);
    EXPECT_EQ(link.empty_polls, 101);
    EXPECT_EQ(link.pauses.size(), 100u);
}

TEST(WaitControl, ZeroBudgetReturnsAtFirstEmptyPollWithoutPause) {
    scripted_link link;
    EXPECT_EQ(static_cast<int>(link.line.wait_control(0)), 0);
    EXPECT_EQ(link.reads, 1);
    EXPECT_TRUE(link.pauses.empty());
}

TEST(Primitives, StopWhenTheRunIsInterrupted) {
    scripted_link link;
    link.signal = 2;
    EXPECT_EQ(static_cast<int>(link.line.wait_prompt(0)), 0);
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000)), 0);
    EXPECT_EQ(link.reads, 0);
}

} // namespace
