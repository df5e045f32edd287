// The power sequences: the grammar of --power-on/--power-off, the steps on the port's modem
// lines in their order with their waits, and the way a step that fails is told.
#include "case_name.h"
#include "run/command_line.h"
#include "run/power.h"
#include "scripted_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using run::power_step;
using run::power_step_kind;

// One sequence the reader must accept: its text, and the steps it reads into, in order. Each step
// pairs a kind with a number: a level of 0 or 1 for D and R, and milliseconds for B and W.
struct good_case {
    const char* text;
    std::vector<power_step> steps;
};

class GoodSequence : public ::testing::TestWithParam<good_case> {};

TEST_P(GoodSequence, ReadsIntoItsSteps) {
    const run::sequence_reading reading = run::read_power_sequence(GetParam().text);
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.steps, GetParam().steps);
}

// Short names for the step kinds, so each case reads like its sequence text; B reads into
// line_break.
constexpr auto dtr = power_step_kind::dtr;
constexpr auto rts = power_step_kind::rts;
constexpr auto brk = power_step_kind::line_break;
constexpr auto wait = power_step_kind::wait;

// The accepted texts cover each letter, W0, the wait limit W60000 itself, and leading zeros after
// W (W00050 reads as 50), though BadSequence refuses D01.
INSTANTIATE_TEST_SUITE_P(
    Grammar, GoodSequence,
    ::testing::Values(good_case{"R0|W300|R1|W200", {{rts, 0}, {wait, 300}, {rts, 1}, {wait, 200}}},
                      good_case{"D0", {{dtr, 0}}}, good_case{"D1", {{dtr, 1}}},
                      good_case{"D0|R1|W100|D1|R0",
                                {{dtr, 0}, {rts, 1}, {wait, 100}, {dtr, 1}, {rts, 0}}},
                      good_case{"B250|W0", {{brk, 250}, {wait, 0}}},
                      good_case{"W60000", {{wait, 60000}}}, good_case{"W00050", {{wait, 50}}}),
    [](const auto& info) { return test::case_name(info.param.text, info.index); });

class BadSequence : public ::testing::TestWithParam<const char*> {};

// A typo is no sequence: no steps, and a reason.
TEST_P(BadSequence, IsRefused) {
    // Read with GoodSequence, an empty error string is the sign that a text was accepted.
    const run::sequence_reading reading = run::read_power_sequence(GetParam());
    EXPECT_NE(reading.error, "") << GetParam();
    // Steps read before the bad one are not kept. A refused text yields no steps at all, so a
    // caller never gets half a sequence to run.
    EXPECT_TRUE(reading.steps.empty());
}

// The refused texts cover: an unknown or lowercase letter, a missing or non-decimal number, a
// level other than 0 or 1, empty steps at either end or between bars, a wait above 60000, a break
// number too large, and spaces around a step. R1|W300|Q is refused whole although its first two
// steps are good.
INSTANTIATE_TEST_SUITE_P(Grammar, BadSequence,
                         ::testing::Values("X1", "W", "W-3", "D2", "", "R0||R1", "R0|", "|R0",
                                           "W60001", "B99999999999", "d1", "D1 ", " D1", "R",
                                           "W3.5", "W0x10", "D01", "R1|W300|Q"),
                         [](const auto& info) { return test::case_name(info.param, info.index); });

// The steps go to the lines in the order given; a break is held for its time, then ended.
TEST(PowerSteps, RunInOrderWithTheirWaits) {
    test::scripted_link link;
    const auto steps = run::read_power_sequence("D0|R1|W100|B250|D1|R0|W5").steps;
    // The scripted link fills both link parameters, so its line_steps holds the line calls and the
    // waits in one list, in the order they happened.
    const run::sequence_report report = run::run_power_sequence(link, link, steps);
    EXPECT_EQ(report.outcome, run::sequence_outcome::done);
    // B250 becomes three entries: B1, a wait of its 250 ms, then B0. So the seven steps read give
    // nine entries here.
    EXPECT_EQ(link.line_steps,
              (std::vector<std::string>{"D0", "R1", "W100", "B1", "W250", "B0", "D1", "R0", "W5"}));
    EXPECT_TRUE(link.writes.empty()) << "no byte goes to the board";
}

// A signal does not cut a wait short: the power-off of an interrupted run keeps its timing.
TEST(PowerSteps, WaitsRunTheirLengthAfterASignal) {
    test::scripted_link link;
    // A signal is set on the link before the sequence starts; the W300 must still appear whole,
    // with R1 after it.
    link.signal = 2;
    const auto steps = run::read_power_sequence("R0|W300|R1").steps;
    EXPECT_EQ(run::run_power_sequence(link, link, steps).outcome, run::sequence_outcome::done);
    EXPECT_EQ(link.line_steps, (std::vector<std::string>{"R0", "W300", "R1"}));
}

// The first step whose call fails ends the sequence; the rest is not tried.
TEST(PowerSteps, StopAtTheStepThatFails) {
    test::scripted_link link;
    // The link fails its second line call. Waits are not line calls, so that call is D1: R0 and
    // W10 are recorded, and neither D1 nor R1 is.
    link.fail_line_call = 2;
    const auto steps = run::read_power_sequence("R0|W10|D1|R1").steps;
    const run::sequence_report report = run::run_power_sequence(link, link, steps);
    EXPECT_EQ(report.outcome, run::sequence_outcome::line_failed);
    // D1 is at index 2 of the four steps read, counted from zero.
    EXPECT_EQ(report.failed_step, 2u);
    // The link's error number, 25, is carried out unchanged in the report; switch_power turns it
    // into text through link.error_text.
    EXPECT_EQ(report.error, 25);
    EXPECT_EQ(link.line_steps, (std::vector<std::string>{"R0", "W10"}));
}

// Switching the power says each action in one line; a failed step is told with its place.
TEST(SwitchPower, SaysEachActionAndTheFailedStep) {
    run::power_settings power;
    power.on_text = "R0|W300|R1";
    power.on_steps = run::read_power_sequence(power.on_text).steps;
    power.off_text = "R0|D0";
    power.off_steps = run::read_power_sequence(power.off_text).steps;
    {
        test::scripted_link link;
        // The bool picks the direction: true switches on. Success returns an empty string and
        // prints one line that quotes the sequence text.
        EXPECT_EQ(run::switch_power(link, link.out, power, "/dev/ttyUSB0", true), "");
        EXPECT_EQ(link.console, "Power on: the sequence R0|W300|R1 went out on the lines.\n");
    }
    {
        test::scripted_link link;
        link.fail_line_call = 2;
        // A failure prints nothing and returns the reason. The step is counted from one here: in
        // R0|D0, step 2 is D0.
        EXPECT_EQ(run::switch_power(link, link.out, power, "/dev/ttyUSB0", false),
                  "the power-off sequence failed at step 2, D0 (" + link.error_text(25) + ")");
        EXPECT_EQ(link.console, "");
    }
}

// The options read at the command line; a sequence with a typo is one line, before anything.
struct option_case {
    const char* name;
    std::vector<std::string> words;
    run::parse_outcome outcome;
    std::string console;
};

class PowerOption : public ::testing::TestWithParam<option_case> {};

TEST_P(PowerOption, IsCheckedWhereItEnters) {
    std::vector<std::string> words = GetParam().words;
    // argv is laid out as main receives it: the program name first, then the words, then a
    // terminating nullptr that argc does not count. words is a copy because data() on a non-const
    // string gives the char* that argv needs.
    words.insert(words.begin(), "vantrel");
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    test::scripted_link link;
    run::run_settings settings;
    EXPECT_EQ(
        run::parse_command_line(static_cast<int>(words.size()), argv.data(), settings, link.out),
        GetParam().outcome);
    // A refused option prints a single line. It names the option and its quoted text, then the
    // reason, and parsing stops with stop_error.
    EXPECT_EQ(link.console, GetParam().console);
}

// Both the "--option value" form and the "--option=value" form are accepted. An empty value after
// = is refused just as a missing value is.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, PowerOption,
    ::testing::Values(
        option_case{
            "SequencesGiven", {"--power-on", "R0|W300|R1|W200"}, run::parse_outcome::go_on, ""},
        option_case{"ValueAfterEqualsAndCommand",
                    {"--power-off=D0", "--power-cmd", "true"},
                    run::parse_outcome::go_on,
                    ""},
        option_case{"UnknownStep",
                    {"--power-on", "X1"},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-on \"X1\": \"X1\" is no step (D0, D1, R0, R1, B<ms> or "
                    "W<ms>)\n"},
        option_case{"EmptyStep",
                    {"--power-off", "R0||R1"},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-off \"R0||R1\": an empty step\n"},
        option_case{"WaitTooLong",
                    {"--power-on", "W60001"},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-on \"W60001\": \"W60001\" needs a whole number of "
                    "milliseconds from 0 to 60000 after W\n"},
        option_case{"LineValueNotBit",
                    {"--power-on", "D2"},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-on \"D2\": \"D2\" is not D0 or D1\n"},
        option_case{"CommandWithoutValue",
                    {"--power-cmd"},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-cmd needs a value\n"},
        option_case{"SequenceEmpty",
                    {"--power-on="},
                    run::parse_outcome::stop_error,
                    "vantrel: --power-on needs a value\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
