// One simulated board (orlik-sim) for a whole-run test, in the test's folder and named there:
// its terminal link DIR/NAME, flash DIR/NAME.flash, report DIR/NAME.report.json and output
// DIR/NAME.sim.txt. The test's target defines ORLIK_SIM, the simulator's path.
#pragma once

#include "processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct sim_board {
    std::string label;
    std::string link, flash, report;
    std::optional<child> process;

    // Starts the board with the given faults and waits until its terminal is there.
    sim_board(const std::filesystem::path& dir, const std::string& name,
              const std::vector<std::string>& faults, const std::string& idle = "3")
        : label(name), link((dir / name).string()), flash((dir / (name + ".flash")).string()),
          report((dir / (name + ".report.json")).string()) {
        std::vector<std::string> args = {"--link", link,     "--flash", flash,       "--report",
                                         report,   "--idle", idle,      "--timeout", "200"};
        args.insert(args.end(), faults.begin(), faults.end());
        process.emplace(ORLIK_SIM, args, (dir / (name + ".sim.txt")).string());
        EXPECT_TRUE(wait_for_path(link, std::chrono::seconds(5)))
            << "the simulated board " << name << " did not start";
    }
    // Waits for the board to end its session by itself.
    void end() { EXPECT_GE(process->wait(std::chrono::seconds(60)), 0) << label << " did not end"; }
    // Ends a board that would wait on: it writes its report and flash as it goes.
    void stop() {
        kill(process->pid(), SIGTERM);
        EXPECT_GE(process->wait(std::chrono::seconds(15)), 0) << label << " did not end on SIGTERM";
    }
    // The board's report; a discarded value when it is not JSON.
    nlohmann::json read_report() const {
        return nlohmann::json::parse(read_file(report), nullptr, false);
    }
};

} // namespace test
