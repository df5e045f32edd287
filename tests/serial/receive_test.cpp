// The receive primitives against a scripted line: what they echo, what they
// leave on the line, and how they spend their budgets of empty polls.
#include "scripted_link.h"

#include "case_name.h"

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
                                           display_case{0x80, std::string("[\x80 80]\n")}),
                         [](const auto& info) { return test::byte_case_name(info.param.byte); });

// On a terminal the bytes that steer it are shown in the bracket form with a '.' in their place,
// by both echo forms; into a file or a pipe every byte goes as it always has.
struct terminal_case {
    std::uint8_t byte;
    std::string plain_on_terminal;   // wait_for_prompt's echo with a terminal as the console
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
        plain.line.wait_for_prompt(3000, serial::no_silence_limit);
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
        terminal_case{0x7F, "\x7F", "\x7F"},
        // every C1 control, not only CSI: DCS, SOS, ST, OSC, PM, APC among them
        terminal_case{0x80, "[. 80]\n", "[. 80]\n"}, terminal_case{0x90, "[. 90]\n", "[. 90]\n"},
        terminal_case{0x98, "[. 98]\n", "[. 98]\n"}, terminal_case{0x9A, "[. 9a]\n", "[. 9a]\n"},
        terminal_case{0x9C, "[. 9c]\n", "[. 9c]\n"}, terminal_case{0x9D, "[. 9d]\n", "[. 9d]\n"},
        terminal_case{0x9E, "[. 9e]\n", "[. 9e]\n"}, terminal_case{0x9F, "[. 9f]\n", "[. 9f]\n"},
        terminal_case{0xA0, "\xA0", "[\xA0 a0]\n"}, terminal_case{0xE9, "\xE9", "[\xE9 e9]\n"}),
    [](const auto& info) { return test::byte_case_name(info.param.byte); });

// The C1 controls in their UTF-8 form, 0xC2 then 0x80..0x9F, steer a UTF-8 terminal as the
// one-byte forms steer others. The echo goes byte by byte, so a 0xC2 is held until the next byte
// shows whether it opens a control; other UTF-8 text, and every byte off a terminal, goes as it
// came.
struct utf8_case {
    const char* name;
    test::bytes line;                // what the board sends
    std::string plain_on_terminal;   // wait_for_prompt's echo with a terminal as the console
    std::string display_on_terminal; // drain_echo's
};

void PrintTo(const utf8_case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Echo : public ::testing::TestWithParam<utf8_case> {};

TEST_P(Utf8Echo, ShowsTheUtf8FormOfAC1Control) {
    const auto& c = GetParam();
    const std::string raw(c.line.begin(), c.line.end());
    for (const bool terminal : {true, false}) {
        scripted_link plain;
        plain.terminal = terminal;
        plain.preload(reply{}.text(raw).text(":"));
        plain.line.wait_for_prompt(3000, serial::no_silence_limit);
        EXPECT_EQ(plain.console, (terminal ? c.plain_on_terminal : raw) + ":")
            << "terminal " << terminal;

        // Held bytes go before the next text the tool prints: nothing is lost.
        scripted_link display;
        display.terminal = terminal;
        display.preload(reply{}.text(raw));
        display.line.drain_echo(nullptr, 0);
        display.out.print("|");
        scripted_link file;
        file.preload(reply{}.text(raw));
        file.line.drain_echo(nullptr, 0);
        EXPECT_EQ(display.console, (terminal ? c.display_on_terminal : file.console) + "|")
            << "terminal " << terminal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Echo,
    ::testing::Values(
        utf8_case{"osc", {0xC2, 0x9D, '0', ';', 'x'}, "[. c2]\n[. 9d]\n0;x", "[. c2]\n[. 9d]\n0;x"},
        utf8_case{"csi", {0xC2, 0x9B, '2', 'J'}, "[. c2]\n[. 9b]\n2J", "[. c2]\n[. 9b]\n2J"},
        utf8_case{"dcs_and_st",
                  {0xC2, 0x90, 'q', 0xC2, 0x9C},
                  "[. c2]\n[. 90]\nq[. c2]\n[. 9c]\n",
                  "[. c2]\n[. 90]\nq[. c2]\n[. 9c]\n"},
        utf8_case{"first_and_last_c1",
                  {0xC2, 0x80, 0xC2, 0x9F},
                  "[. c2]\n[. 80]\n[. c2]\n[. 9f]\n",
                  "[. c2]\n[. 80]\n[. c2]\n[. 9f]\n"},
        // other UTF-8 text keeps its form
        utf8_case{"copyright_sign", {0xC2, 0xA9}, "\xC2\xA9", "[\xC2 c2]\n[\xA9 a9]\n"},
        utf8_case{"nbsp_then_osc",
                  {0xC2, 0xA0, 0xC2, 0x9D},
                  "\xC2\xA0[. c2]\n[. 9d]\n",
                  "[\xC2 c2]\n[\xA0 a0]\n[. c2]\n[. 9d]\n"},
        utf8_case{"lead_twice",
                  {0xC2, 0xC2, 0x9D},
                  "\xC2[. c2]\n[. 9d]\n",
                  "[\xC2 c2]\n[. c2]\n[. 9d]\n"},
        utf8_case{"lead_before_text",
                  {0xC2, 'A'},
                  "\xC2"
                  "A",
                  "[\xC2 c2]\nA"},
        utf8_case{"lead_at_the_end", {'x', 0xC2}, "x\xC2", "x[\xC2 c2]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 0xC2 and its C1 byte split by silence, and a lead byte left by the end of a wait: the hold
// carries over the gap, and the tool's next text lets a held byte go.
TEST(Utf8Echo, LeadByteIsHeldAcrossReadsAndWaits) {
    scripted_link link;
    link.terminal = true;
    link.preload(reply{}.data({'a', 0xC2}).silence(3).data({0x9D, 'b', 0xC2, 0x06}));
    EXPECT_EQ(link.line.wait_control(100).byte, serial::control::ack);
    EXPECT_EQ(link.console, "a[. c2]\n[. 9d]\nb") << "the last 0xC2 waits for its next byte";
    link.out.print("*");
    EXPECT_EQ(link.console, "a[. c2]\n[. 9d]\nb\xC2*");
}

// wait_control echoes plainly too: an OSC title sequence shows its text, not its effect.
TEST(TerminalEcho, WaitControlKeepsTheTerminalSafe) {
    scripted_link link;
    link.terminal = true;
    link.preload(reply{}.data({0x0E, ']', '0', ';', 'x', 0x07, 0x9B, '2', 'J'}).data({0x06}));
    EXPECT_EQ(link.line.wait_control(100).byte, serial::control::ack);
    EXPECT_EQ(link.console, "[. 0e]\n]0;x\x07[. 9b]\n2J");
}

TEST(WaitPrompt, SilentLineSpendsTheBudget) {
    scripted_link link;
    EXPECT_EQ(link.line.wait_for_prompt(3000, serial::no_silence_limit),
              serial::prompt_outcome::budget_spent);
    EXPECT_EQ(link.empty_polls, 3000);
    EXPECT_TRUE(link.pauses.empty()) << "the read time-out alone paces the prompt wait";
}

TEST(WaitPrompt, BudgetStopsCountingAfterTheFirstByte) {
    scripted_link link;
    // Ten empty polls before the first byte with a budget of 20, then far more
    // silence than the budget: the wait goes on to the ':'.
    link.preload(reply{}.silence(10).text("x").silence(5000).text("yz:rest"));
    EXPECT_EQ(link.line.wait_for_prompt(20, serial::no_silence_limit),
              serial::prompt_outcome::seen);
    EXPECT_EQ(link.console, "xyz:");
    EXPECT_EQ(link.pending(), 4u) << "the rest of the line stays unread";
}

TEST(WaitPrompt, ZeroBudgetNeverRunsOut) {
    scripted_link link;
    link.preload(reply{}.silence(4000).text(":"));
    EXPECT_EQ(link.line.wait_for_prompt(0, serial::no_silence_limit), serial::prompt_outcome::seen);
}

TEST(WaitPrompt, FailedReadsCountAsEmptyPolls) {
    scripted_link link;
    link.preload(reply{}.fail_read(5).fail_read(5));
    EXPECT_EQ(link.line.wait_for_prompt(3, serial::no_silence_limit),
              serial::prompt_outcome::budget_spent);
    EXPECT_EQ(link.reads, 3);
}

class WaitControlReturns : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(WaitControlReturns, ControlByteWithoutEcho) {
    scripted_link link;
    link.preload(reply{}.text("loader says hi").data({GetParam()}).text("after"));
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000).byte), GetParam());
    EXPECT_EQ(link.console, "loader says hi");
    EXPECT_EQ(link.pending(), 5u);
}

INSTANTIATE_TEST_SUITE_P(ControlBytes, WaitControlReturns,
                         ::testing::Values(serial::ENQ, serial::ACK, serial::NAK, serial::ESC),
                         [](const auto& info) { return test::byte_case_name(info.param); });

TEST(WaitControl, OtherBytesAreEchoedPlain) {
    scripted_link link;
    link.preload(reply{}.data({serial::BEL, 0x00, 0xE9, serial::ACK}));
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000).byte), serial::ACK);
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
        EXPECT_EQ(static_cast<int>(link.line.wait_control(c.budget).byte), c.result)
            << "budget " << c.budget;
        EXPECT_EQ(link.pauses, std::vector<std::uint32_t>(std::min(c.budget, 3), 1u));
    }
}

TEST(WaitControl, SilentLineGivesUpAtTheEmptyPollAfterTheBudget) {
    scripted_link link;
    EXPECT_EQ(static_cast<int>(link.line.wait_control(100).byte), 0);
    EXPECT_EQ(link.empty_polls, 101);
    EXPECT_EQ(link.pauses.size(), 100u);
}

TEST(WaitControl, ZeroBudgetReturnsAtFirstEmptyPollWithoutPause) {
    scripted_link link;
    EXPECT_EQ(static_cast<int>(link.line.wait_control(0).byte), 0);
    EXPECT_EQ(link.reads, 1);
    EXPECT_TRUE(link.pauses.empty());
}

TEST(Primitives, StopWhenTheRunIsInterrupted) {
    scripted_link link;
    link.signal = 2;
    EXPECT_EQ(link.line.wait_for_prompt(0, serial::no_silence_limit),
              serial::prompt_outcome::stopped);
    EXPECT_EQ(static_cast<int>(link.line.wait_control(3000).byte), 0);
    EXPECT_EQ(link.reads, 0);
}

} // namespace
