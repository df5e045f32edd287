// orlik-sim's command line from the outside: a value that is not what its option takes is one
// line on standard error and exit code 2, and no terminal is made.
#include "processes.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One refused command line: the words orlik-sim is started with and the first line it must print
// before exiting with code 2.
struct bad_line {
    // Becomes the generated test's name through the lambda at the end of the suite, so each case
    // needs its own name of letters, digits and underscores only, as gtest requires.
    const char* name;
    // The arguments alone, without a program name; an empty string stays a word of its own, as the
    // empty file name and empty session count cases need.
    std::vector<std::string> words;
    std::string message; // the first line on standard error
};

// Holds no state; each case's values come from GetParam(), filled in by the suite below.
class SimCommandLine : public ::testing::TestWithParam<bad_line> {};

// Each case starts a fresh orlik-sim with only its words and checks the exit code, the first
// output line, and that no terminal path shows up.
TEST_P(SimCommandLine, IsRefusedWithOneLine) {
    // A folder of its own per case keeps one run's output file from being read by another.
    const test::temp_folder folder("sim-command-line");
    const std::string out = (folder / "out.txt").string();
    // The child's output is written to out.txt, which is read back only after the process has been
    // waited for.
    test::child sim(ORLIK_SIM, GetParam().words, out);
    // Waiting first means the output file is complete by the time it is read.
    EXPECT_EQ(sim.wait(10s), 2);
    const std::string text = test::read_file(out);
    // When the output has no newline, find gives npos and substr(0, npos) keeps the whole text, so
    // a message printed without a line end still compares in full; the whole output is shown on a
    // mismatch.
    EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().message) << text;
    // A served terminal would show its /dev/ path in the output, so its absence is the check that
    // the refusal came before any terminal was made.
    EXPECT_EQ(text.find("/dev/"), std::string::npos) << "no terminal is served";
}

// Most of these were taken before: as 0, as the digits before the typo, or wrapped around. A
// shortened option name, which getopt_long would take, stays unknown.
INSTANTIATE_TEST_SUITE_P(
    Values, SimCommandLine,
    ::testing::Values(
        bad_line{
            "PowerFileEmpty", {"--power-file", ""}, "orlik-sim: --power-file needs a file name"},
        bad_line{"PowerFileForEveryBoardOfALine",
                 {"--boards", "2", "--dir", "/tmp/x", "--power-file", "/tmp/x/p"},
                 "orlik-sim: --power-file does not go with --boards before the first --board"},
        bad_line{"IdleNotANumber",
                 {"--idle", "abc"},
                 "orlik-sim: --idle takes a number of seconds, not abc"},
        bad_line{"TimeoutTrailingText",
                 {"--timeout", "5s"},
                 "orlik-sim: --timeout takes a number of seconds, not 5s"},
        bad_line{"TimeoutNegative",
                 {"--timeout", "-1"},
                 "orlik-sim: --timeout takes a number of seconds, not -1"},
        bad_line{"SessionsNegative",
                 {"--sessions", "-1"},
                 "orlik-sim: --sessions takes a whole number from 0, not -1"},
        bad_line{"SessionsEmpty",
                 {"--sessions", ""},
                 "orlik-sim: --sessions takes a whole number from 0, not "},
        bad_line{"SeedTrailingText",
                 {"--seed", "5x"},
                 "orlik-sim: --seed takes a whole number from 0, not 5x"},
        bad_line{"SeedNegative",
                 {"--seed", "-3"},
                 "orlik-sim: --seed takes a whole number from 0, not -3"},
        bad_line{"EraseTimeWithUnit",
                 {"--erase-ms=12ms"},
                 "orlik-sim: --erase-ms takes a whole number from 0, not 12ms"},
        bad_line{"BusyTimeTooLarge",
                 {"--busy-ms", "99999999999"},
                 "orlik-sim: --busy-ms takes a whole number from 0, not 99999999999"},
        bad_line{"ChatterNotANumber",
                 {"--chatter", "many"},
                 "orlik-sim: --chatter takes a whole number from 0, not many"},
        bad_line{"EscAtHexTypo",
                 {"--esc-at", "0x3q"},
                 "orlik-sim: --esc-at takes a whole number from 0, not 0x3q"},
        bad_line{"SilentAfterNegative",
                 {"--silent-after", "-2"},
                 "orlik-sim: --silent-after takes a whole number from 0, not -2"},
        bad_line{"FailEraseNotANumber",
                 {"--fail-erase", "one"},
                 "orlik-sim: --fail-erase takes a whole number from 0, not one"},
        bad_line{"NakFractionAboveOne",
                 {"--nak-packets", "2"},
                 "orlik-sim: --nak-packets takes a fraction from 0 to 1, not 2"},
        bad_line{"CorruptFractionComma",
                 {"--corrupt-in", "0,5"},
                 "orlik-sim: --corrupt-in takes a fraction from 0 to 1, not 0,5"},
        bad_line{"DropFractionNotANumber",
                 {"--drop-out=nan"},
                 "orlik-sim: --drop-out takes a fraction from 0 to 1, not nan"},
        bad_line{"SegmentNotHexadecimal",
                 {"--segment", "zz"},
                 "orlik-sim: --segment takes a hexadecimal number of 32 bits, not zz"},
        bad_line{"SegmentTooLarge",
                 {"--segment", "100000000"},
                 "orlik-sim: --segment takes a hexadecimal number of 32 bits, not 100000000"},
        bad_line{
            "FlashSizeNegative", {"--flash-size", "-4294967295"}, "orlik-sim: bad --flash-size"},
        bad_line{"FlashSizeWrappingPast64Bits",
                 {"--flash-size", "0x100000000001m"},
                 "orlik-sim: bad --flash-size"},
        bad_line{"ShortenedOptionName", {"--sess", "2"}, "orlik-sim: unknown option --sess"},
        bad_line{"ValueForAFlag", {"--wire=abc"}, "orlik-sim: unknown option --wire=abc"},
        bad_line{"MissingValue", {"--idle", "5", "--seed"}, "orlik-sim: --seed needs a value"},
        bad_line{"WordAfterTheOptions", {"--wire", "extra"}, "orlik-sim: unknown option extra"},
        bad_line{"BoardNumberTypoInLine",
                 {"--boards", "2", "--dir", "d", "--board", "1", "--idle", "1O"},
                 "orlik-sim: --idle takes a number of seconds, not 1O"}),
    [](const ::testing::TestParamInfo<bad_line>& info) { return std::string(info.param.name); });

} // namespace
