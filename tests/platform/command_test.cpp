// The power command runner: the shell, the variables added to its environment, its input, how
// it ended, and the bound on its time.
#include "platform/command.h"
#include "processes.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using platform::command_outcome;

struct command_case {
    const char* name;
    const char* command;
    command_outcome outcome;
    int status;
};

class PowerCommand : public ::testing::TestWithParam<command_case> {};

// Each way a command ends is told apart; a command that does not end is killed at the bound,
// with what it started, well before its own end.
TEST_P(PowerCommand, EndsAsReported) {
    const command_case& c = GetParam();
    const platform::command_report report = platform::run_command(c.command, {}, 300);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PowerCommand,
    ::testing::Values(
        command_case{"well", "true", command_outcome::exited, 0},
        command_case{"status", "exit 3", command_outcome::exited, 3},
        command_case{"signal", "kill -TERM $$", command_outcome::signalled, SIGTERM},
        command_case{"no_end", "sleep 30", command_outcome::timed_out, 0},
        command_case{"no_end_in_a_pipe", "sleep 30 | cat", command_outcome::timed_out, 0},
        command_case{"reads_no_input", "read line; test -z \"$line\"", command_outcome::exited, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The variables given are added to the tool's environment, in the place of any of the same name.
TEST(PowerCommandEnvironment, AddsAndReplacesVariables) {
    const test::temp_folder folder("power-command");
    const std::string out = (folder.path() / "env.txt").string();
    setenv("VANTREL_POWER", "stale", 1);
    setenv("POWER_TEST_KEPT", "kept", 1);
    const platform::command_report report = platform::run_command(
        "echo \"$VANTREL_PORT $VANTREL_POWER $POWER_TEST_KEPT\" > '" + out + "'",
        {{"VANTREL_PORT", "/dev/ttyUSB0"}, {"VANTREL_POWER", "on"}}, 5000);
    unsetenv("VANTREL_POWER");
    unsetenv("POWER_TEST_KEPT");
    EXPECT_EQ(report.outcome, command_outcome::exited);
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(test::read_file(out), "/dev/ttyUSB0 on kept\n");
}

} // namespace
