// Whole runs whose board's power a command switches (--power-cmd) against a simulated board
// that has power only while its power file says "on" (orlik-sim --power-file): the power goes
// on before the monitor is reached and off on every way out.
#include "whole_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

using test::run_result;
using namespace std::chrono_literals;

class PoweredRun : public test::WholeRun {
  protected:
    std::string power_file() const { return path("slot.power"); }
    // The command that writes the power's state into the board's file, then ends as the test
    // wants it to: tail is shell text run after the write.
    std::string power_command(const std::string& tail = "") const {
        return "echo $VANTREL_POWER > '" + power_file() + "'" + tail;
    }
    std::vector<std::string> board_args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--power-file", power_file()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string power_state() const { return test::read_file(power_file()); }
    nlohmann::json record() const {
        return nlohmann::json::parse(test::read_file(path("runs.jsonl")), nullptr, false);
    }
};

// A good run: the board starts when the command powers it, is programmed, and is switched off
// once the board is back at 9600 baud.
TEST_F(PoweredRun, ProgrammedThenSwitchedOff) {
    const std::string image = pattern_text(20000, 5);
    test::write_file(dir_ / "image.raw", image);
    const run_result r = flash_file("image.raw", board_args(),
                                    {"--power-cmd", power_command(), "--log", "runs.jsonl"});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(test::flash_at(r, 0, image.size()) == image) << "the flash differs from the image";
    EXPECT_EQ(power_state(), "off\n");
    EXPECT_TRUE(has(r.console, "installed now\nPower on: the command ended well.\n")) << r.console;
    EXPECT_TRUE(has(r.console, "Press any key...\nPower off: the command ended well.\n"))
        << r.console;
    EXPECT_TRUE(has(r.report, "\"end\": \"closing\"")) << r.report;
    EXPECT_TRUE(has(r.report, "\"final_speed\": 9600"));
}

// The ways a run fails with the board reached: the power goes off after the closing steps, and
// the exit code is the failure's.
struct failing_case {
    const char* name;
    std::vector<std::string> board;
    std::vector<std::string> tool;
    int code;
};

class PoweredFailure : public PoweredRun, public ::testing::WithParamInterface<failing_case> {};

TEST_P(PoweredFailure, EndsWithThePowerOff) {
    const failing_case& c = GetParam();
    test::write_file(dir_ / "image.raw", pattern_text(20000, 6));
    std::vector<std::string> tool = {"--power-cmd", power_command()};
    tool.insert(tool.end(), c.tool.begin(), c.tool.end());
    const run_result r = flash_file("image.raw", board_args(c.board), tool);
    EXPECT_EQ(r.code, c.code) << r.console;
    EXPECT_EQ(power_state(), "off\n");
    EXPECT_TRUE(has(r.console, "Power off: the command ended well.\n")) << r.console;
}

INSTANTIATE_TEST_SUITE_P(WaysOut, PoweredFailure,
                         ::testing::Values(failing_case{"declined", {"--decline"}, {}, 3},
                                           failing_case{"loader_escape", {"--esc-at", "3"}, {}, 3},
                                           failing_case{
                                               "wait_limit", {"--no-prompt"}, {"-t", "1"}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C in the middle of the packets: the loader is ended and the board returned to 9600 baud,
// then its power goes off, and the tool ends by the signal.
TEST_F(PoweredRun, InterruptedThenSwitchedOff) {
    test::write_file(dir_ / "image.raw", pattern_text(300000, 4));
    const int events =
        open(path("events.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(events, 0);
    ASSERT_NO_FATAL_FAILURE(start(
        board_args({"--idle", "5"}),
        {"-p", "loader.com", "-d", "image.raw", "--power-cmd", power_command(), "--events", "3"},
        events));
    close(events);
    wait_for_console("Kb of 292Kb");
    kill(tool_->pid(), SIGINT);
    EXPECT_EQ(tool_->wait(30s), 128 + SIGINT);
    EXPECT_GE(board_->wait(60s), 0);
    const std::string console = test::read_file(path("console.txt"));
    EXPECT_TRUE(has(console, "\nInterrupted: the flash is incomplete.\n")) << console;
    EXPECT_TRUE(has(console, "Power off: the command ended well.\n")) << console;
    EXPECT_EQ(power_state(), "off\n");
    const std::string report = test::read_file(path("report.json"));
    EXPECT_TRUE(has(report, "\"loader_end\": \"final-esc\"")) << report;
    EXPECT_TRUE(has(report, "\"final_speed\": 9600"));
    // The stream tells of both switches: on before the wait for the prompt, off before the end.
    std::vector<std::string> names;
    std::istringstream stream(test::read_file(path("events.txt")));
    for (std::string line; std::getline(stream, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        std::string name = event["event"].get<std::string>();
        if (name == "power") {
            name += " " + event["state"].get<std::string>();
            EXPECT_TRUE(event["ok"].get<bool>()) << line;
        }
        if (name != "progress" && name != "loader_block") {
            names.push_back(name);
        }
    }
    const std::vector<std::string> head(names.begin(),
                                        names.begin() + std::min<std::size_t>(5, names.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"start", "files_checked", "port_open", "power on",
                                              "waiting_prompt"}));
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "power off");
    EXPECT_EQ(names.back(), "failed");
}

// A power-on command that fails ends the run with exit 1 before any byte goes to the board;
// the power is still switched off, and the record says why.
TEST_F(PoweredRun, FailedPowerOnSendsNothing) {
    test::write_file(dir_ / "image.raw", pattern_text(2000, 7));
    const run_result r =
        flash_file("image.raw", board_args({"--trace", path("trace.txt")}),
                   {"--power-cmd", power_command("; sleep 0.2; test $VANTREL_POWER = off"), "--log",
                    "runs.jsonl"});
    EXPECT_EQ(r.code, 1) << r.console;
    EXPECT_TRUE(has(r.console, "installed now\nError: the power-on command failed (exit status "
                               "1).\nPower off: the command ended well.\n"))
        << r.console;
    EXPECT_EQ(power_state(), "off\n");
    const std::string trace = test::read_file(path("trace.txt"));
    // The board was powered (the command wrote "on" before it failed) and greeted, but no byte
    // came from the tool: each line of bytes from the tool begins with its time and "in".
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            EXPECT_EQ(line.find(" in "), std::string::npos) << "a byte reached the board:\n"
                                                            << trace;
        }
    }
    EXPECT_TRUE(has(trace, "power on")) << trace;
    EXPECT_TRUE(has(r.report, "\"end\": \"power-off\"")) << r.report;
    const nlohmann::json run = record();
    ASSERT_FALSE(run.is_discarded());
    EXPECT_EQ(run["outcome"].get<std::string>(), "no-board");
    EXPECT_EQ(run["failure"].get<std::string>(), "the power-on command failed (exit status 1)");
}

// A power-off that fails after a good run: the board is programmed but may still have power,
// which is no success (exit 5), and the record says so.
TEST_F(PoweredRun, FailedPowerOffAfterAGoodRun) {
    const std::string image = pattern_text(5000, 8);
    test::write_file(dir_ / "image.raw", image);
    const run_result r = flash_file(
        "image.raw", board_args(),
        {"--power-cmd", power_command("; test $VANTREL_POWER = on"), "--log", "runs.jsonl"});
    EXPECT_EQ(r.code, 5) << r.console;
    EXPECT_TRUE(test::flash_at(r, 0, image.size()) == image);
    EXPECT_TRUE(has(r.console, "Flash programmed: 1 image"));
    EXPECT_TRUE(has(r.console, "Error: the power-off command failed (exit status 1): the board "
                               "may still have power.\n"))
        << r.console;
    const nlohmann::json run = record();
    ASSERT_FALSE(run.is_discarded());
    EXPECT_EQ(run["exit_code"].get<double>(), 5);
    EXPECT_EQ(run["failure"].get<std::string>(),
              "programmed, but the power-off command failed (exit status 1)");
}

} // namespace
