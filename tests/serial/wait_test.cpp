// The explicit waits against a scripted line: a wait is given its silence clock and says why it
// ended; the clock belongs to its wait alone, so two waits never change each other's clock.
#include "scripted_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using serial::control;
using serial::prompt_outcome;
using serial::wait_outcome;
using std::chrono::seconds;
using test::reply;
using test::scripted_link;

// In the script an empty poll takes the port's 10 ms and wait_control's pause 1 ms more: a
// second of silence is about 91 empty polls.
constexpr int polls_per_second = 91;

struct control_case {
    const char* name;
    reply line;          // what the board sends
    int budget;          // empty polls
    std::uint32_t limit; // the clock's limit in seconds (0: none)
    control byte;
    wait_outcome outcome;
};

void PrintTo(const control_case& c, std::ostream* os) {
    *os << c.name;
}

class ControlWait : public ::testing::TestWithParam<control_case> {};

TEST_P(ControlWait, ReturnsTheByteAndWhyItEnded) {
    const control_case& c = GetParam();
    scripted_link link;
    link.preload(c.line);
    serial::silence_clock clock(c.limit, "the loader's ready byte", link.line.now());
    const serial::wait_report wait = link.line.wait_control(c.budget, clock);
    EXPECT_EQ(wait.byte, c.byte);
    EXPECT_EQ(wait.outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ControlWait,
    ::testing::Values(
        control_case{"byte_arrives", reply{}.text("ok").silence(5).data({serial::ACK}), 3000, 1,
                     control::ack, wait_outcome::received},
        control_case{"budget_runs_out_before_the_limit", reply{}.text("ab"), 100, 120,
                     control::none, wait_outcome::budget_spent},
        control_case{"budget_runs_out_without_a_limit", reply{}.silence(50), 100, 0, control::none,
                     wait_outcome::budget_spent},
        control_case{"silence_limit", reply{}.text("loader"), 3000, 1, control::none,
                     wait_outcome::silence_limit},
        // Three gaps of half a second, 1.5 s of silence in all: each byte restarts the clock.
        control_case{"bytes_restart_the_clock",
                     reply{}
                         .silence(polls_per_second / 2)
                         .text("x")
                         .silence(polls_per_second / 2)
                         .text("y")
                         .silence(polls_per_second / 2)
                         .data({serial::ENQ}),
                     3000, 1, control::enq, wait_outcome::received},
        control_case{"silence_limit_after_a_byte", reply{}.silence(polls_per_second / 2).text("x"),
                     3000, 1, control::none, wait_outcome::silence_limit},
        control_case{"signal", reply{}.silence(3).interrupt_read(2), 3000, 1, control::none,
                     wait_outcome::stopped}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts from the clock's last byte: the bytes before it kept the wait going past
// the limit, and the silence after it ended the wait one limit later.
TEST(ControlWait, SilenceLimitCountsFromTheLastByte) {
    scripted_link link;
    const int gap = polls_per_second * 3 / 4;
    link.preload(reply{}.silence(gap).text("x").silence(gap).text("y"));
    serial::silence_clock clock(1, "the loader's offset and size requests", link.line.now());
    const auto began = link.clock;
    EXPECT_EQ(link.line.wait_control(3000, clock).outcome, wait_outcome::silence_limit);
    EXPECT_GE(link.clock - began, seconds(2)) << "two gaps of 0.75 s, then the whole limit";
    EXPECT_LT(link.clock - began, seconds(3));
    EXPECT_EQ(link.console, "xy");
}

// Without a clock only the budget ends a silent wait, however long the silence.
TEST(ControlWait, WithoutAClockOnlyTheBudgetEndsIt) {
    scripted_link link;
    const serial::wait_report wait = link.line.wait_control(3000);
    EXPECT_EQ(wait.byte, control::none);
    EXPECT_EQ(wait.outcome, wait_outcome::budget_spent);
    EXPECT_EQ(link.empty_polls, 3001);
}

// Two waits, each with its clock: what one wait hears or misses does not touch the other's.
TEST(ControlWait, TwoClocksDoNotAffectEachOther) {
    scripted_link link;
    serial::silence_clock short_clock(1, "the loader's ready byte", link.line.now());
    serial::silence_clock long_clock(2, "the loader's request for the next image", link.line.now());
    // 1. The short clock's wait reaches its limit after 1 s.
    EXPECT_EQ(link.line.wait_control(3000, short_clock).outcome, wait_outcome::silence_limit);
    // 2. The long clock has not reached its limit with it: its wait hears the ACK at 1.5 s.
    link.preload(reply{}.silence(polls_per_second / 2).data({serial::ACK}));
    const serial::wait_report heard = link.line.wait_control(3000, long_clock);
    EXPECT_EQ(heard.byte, control::ack);
    EXPECT_EQ(heard.outcome, wait_outcome::received);
    const auto ack_at = link.clock;
    // 3. That ACK restarted only the long clock: the short one is still past its limit and its
    // wait ends at the first empty poll.
    const int polls_before = link.empty_polls;
    EXPECT_EQ(link.line.wait_control(3000, short_clock).outcome, wait_outcome::silence_limit);
    EXPECT_EQ(link.empty_polls - polls_before, 1);
    // 4. The long clock runs from its ACK: the short clock's ending did not end it, its own
    // limit, 2 s, is whole.
    EXPECT_EQ(link.line.wait_control(3000, long_clock).outcome, wait_outcome::silence_limit);
    EXPECT_GE(link.clock - ack_at, seconds(2));
}

// After ten seconds of silence, with a keyboard there, one line says what is awaited and for how
// long: once for each clock.
struct notice_case {
    const char* name;
    bool keyboard;
    std::uint32_t limit;
    std::string console;
};

void PrintTo(const notice_case& c, std::ostream* os) {
    *os << c.name;
}

class SilenceNotice : public ::testing::TestWithParam<notice_case> {};

TEST_P(SilenceNotice, SaysOnceWhatIsAwaited) {
    const notice_case& c = GetParam();
    scripted_link link;
    link.keyboard = c.keyboard;
    // Eleven seconds of silence, a byte, eleven seconds more, the ACK.
    link.preload(reply{}
                     .silence(11 * polls_per_second)
                     .text("x")
                     .silence(11 * polls_per_second)
                     .data({serial::ACK}));
    serial::silence_clock clock(c.limit, "the loader's ready byte", link.line.now());
    const serial::wait_report wait = link.line.wait_control(100000, clock);
    EXPECT_EQ(wait.outcome,
              c.limit > 0 && c.limit <= 11 ? wait_outcome::silence_limit : wait_outcome::received);
    EXPECT_EQ(link.console, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SilenceNotice,
    ::testing::Values(
        notice_case{"no_limit", true, 0,
                    "\n(Waiting for the loader's ready byte, without a time limit; Ctrl-C ends the "
                    "run.)\nx"},
        notice_case{"limit_of_thirty_seconds", true, 30,
                    "\n(Waiting for the loader's ready byte: 20 s more at most; Ctrl-C ends the "
                    "run.)\nx"},
        notice_case{"limit_of_ten_seconds", true, 10, ""},
        notice_case{"no_keyboard", false, 0, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new clock is a new wait: its notice is given again.
TEST(SilenceNotice, EachClockGivesItsOwn) {
    scripted_link link;
    link.keyboard = true;
    for (const char* awaited :
         {"the loader's ready byte", "the loader's request for the next image"}) {
        link.preload(reply{}.silence(11 * polls_per_second).data({serial::ACK}));
        serial::silence_clock clock(0, awaited, link.line.now());
        EXPECT_EQ(link.line.wait_control(100000, clock).byte, control::ack);
    }
    EXPECT_EQ(link.console,
              "\n(Waiting for the loader's ready byte, without a time limit; Ctrl-C ends the "
              "run.)\n\n(Waiting for the loader's request for the next image, without a time "
              "limit; Ctrl-C ends the run.)\n");
}

// The prompt wait: the budget counts until the monitor talks, then the limit it is given, from
// the last byte.
struct prompt_case {
    const char* name;
    reply line;
    std::uint32_t limit;
    prompt_outcome outcome;
};

void PrintTo(const prompt_case& c, std::ostream* os) {
    *os << c.name;
}

class PromptWait : public ::testing::TestWithParam<prompt_case> {};

TEST_P(PromptWait, EndsAsTheBoardAndTheLimitSay) {
    const prompt_case& c = GetParam();
    scripted_link link;
    link.keyboard = true;
    link.preload(c.line);
    EXPECT_EQ(link.line.wait_for_prompt(serial::prompt_budget, c.limit), c.outcome);
}

// An empty poll of the prompt wait takes the port's 10 ms alone.
constexpr int prompt_polls_per_second = 100;

INSTANTIATE_TEST_SUITE_P(
    Endings, PromptWait,
    ::testing::Values(
        prompt_case{"prompt_arrives", reply{}.text("Orlik\r\n:"), 1, prompt_outcome::seen},
        prompt_case{"silent_board", reply{}, 1, prompt_outcome::budget_spent},
        prompt_case{"talks_then_falls_silent", reply{}.text("Orlik"), 1,
                    prompt_outcome::silence_limit},
        prompt_case{"bytes_restart_the_clock",
                    reply{}
                        .text("O")
                        .silence(prompt_polls_per_second * 3 / 4)
                        .text("r")
                        .silence(prompt_polls_per_second * 3 / 4)
                        .text(":"),
                    1, prompt_outcome::seen},
        prompt_case{"no_limit", reply{}.text("O").silence(prompt_polls_per_second * 60).text(":"),
                    0, prompt_outcome::seen},
        prompt_case{"signal", reply{}.text("O").silence(5).interrupt_read(15), 1,
                    prompt_outcome::stopped}),
    [](const auto& info) { return std::string(info.param.name); });

// The prompt wait's notice names the monitor's prompt.
TEST(PromptWait, NoticeNamesThePrompt) {
    scripted_link link;
    link.keyboard = true;
    link.preload(reply{}.text("O").silence(prompt_polls_per_second * 11).text(":"));
    EXPECT_EQ(link.line.wait_for_prompt(serial::prompt_budget, 30), prompt_outcome::seen);
    EXPECT_EQ(link.console, "O\n(Waiting for the monitor's prompt: 20 s more at most; Ctrl-C "
                            "ends the run.)\n:");
}

// The acknowledged end exchange of both protocols: the bytes again until an ACK (or the byte
// that also confirms the end) comes, "E" for it and "F" for any other byte.
struct end_case {
    const char* name;
    std::vector<reply> replies; // one per write
    control also_confirms;
    control confirmed;
    std::size_t writes;
    std::string console;
};

void PrintTo(const end_case& c, std::ostream* os) {
    *os << c.name;
}

class EndExchange : public ::testing::TestWithParam<end_case> {};

TEST_P(EndExchange, RepeatsUntilConfirmed) {
    const end_case& c = GetParam();
    scripted_link link;
    link.replies.assign(c.replies.begin(), c.replies.end());
    const std::uint8_t marker[3] = {0x04, 0x01, 0xFE};
    EXPECT_EQ(link.line.send_until_acknowledged(marker, sizeof marker, 10, 10, c.also_confirms),
              c.confirmed);
    EXPECT_EQ(link.writes.size(), c.writes);
    EXPECT_EQ(link.console, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EndExchange,
    ::testing::Values(
        end_case{"ack", {test::answer({serial::ACK})}, control::none, control::ack, 1, "E"},
        end_case{"nak_then_ack",
                 {test::answer({serial::NAK}), test::answer({serial::ACK})},
                 control::none,
                 control::ack,
                 2,
                 "FE"},
        end_case{"enq_confirms_when_asked",
                 {test::answer({serial::ENQ})},
                 control::enq,
                 control::enq,
                 1,
                 "E"},
        end_case{"enq_is_another_byte_otherwise",
                 {test::answer({serial::ENQ}), test::answer({serial::ACK})},
                 control::none,
                 control::ack,
                 2,
                 "FE"},
        end_case{"silent", {}, control::enq, control::none, 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
