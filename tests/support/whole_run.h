// Whole runs of the tool against the simulated board: the fixture that starts the board on a
// pseudo-terminal in a temporary folder, runs the tool against it and collects the console, the
// exit code, the simulated flash and the board's report.
#pragma once

#include "container/container_writer.h"
#include "processes.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct run_result {
    int code = -1;
    std::string console;
    std::string flash;
    std::string report;
    std::string board;
};

class WholeRun : public ::testing::Test {
  protected:
    void SetUp() override {
        loader_ = pattern_text(3000, 11);
        test::write_file(dir_ / "loader.com", loader_);
    }

    static std::string pattern_text(std::size_t size, unsigned seed) {
        return test::random_text(size, seed);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the board, runs the tool against it, and collects what both left.
    // The tool runs in folder where one is given.
    run_result run(std::vector<std::string> board_args, std::vector<std::string> tool_args,
                   std::chrono::seconds limit = 120s, const fs::path& folder = {}) {
        const std::string link = path("orlik0");
        std::vector<std::string> args = {"--link",    link,
                                         "--flash",   path("flash.bin"),
                                         "--report",  path("report.json"),
                                         "--idle",    "8",
                                         "--timeout", std::to_string(limit.count() + 30)};
        args.insert(args.end(), board_args.begin(), board_args.end());
        test::child board(ORLIK_SIM, args, path("board.txt"));
        EXPECT_TRUE(test::wait_for_path(link, 5s)) << "the simulated board did not start";
        std::vector<std::string> tool = {"-c", link};
        tool.insert(tool.end(), tool_args.begin(), tool_args.end());
        run_result r;
        {
            test::child vantrel(VANTREL, tool, path("console.txt"), -1, folder);
            r.code = vantrel.wait(limit);
        }
        EXPECT_GE(board.wait(60s), 0) << "the simulated board did not end";
        r.console = test::read_file(path("console.txt"));
        r.flash = test::read_file(path("flash.bin"));
        r.report = test::read_file(path("report.json"));
        r.board = test::read_file(path("board.txt"));
        return r;
    }

    // The standard run with loader.com.
    run_result flash_file(const std::string& data_name, std::vector<std::string> board_args,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> tool = {"-p", "loader.com", "-d", data_name};
        tool.insert(tool.end(), extra.begin(), extra.end());
        return run(std::move(board_args), tool, 120s, dir_);
    }

    // Starts the board (its link, flash, report and output in the test's folder), then the tool
    // from the test's folder against it, for runs that the test steers while they go: a signal,
    // a file that goes away. The test then waits for board_ and tool_ itself.
    // The tool's descriptor 3 is fd3 where one is given (an events file).
    void start(std::vector<std::string> board_args, std::vector<std::string> tool_args,
               int fd3 = -1) {
        link_ = path("orlik0");
        std::vector<std::string> args = {"--link",          link_,      "--flash",
                                         path("flash.bin"), "--report", path("report.json"),
                                         "--timeout",       "90"};
        args.insert(args.end(), board_args.begin(), board_args.end());
        board_.emplace(ORLIK_SIM, args, path("board.txt"));
        ASSERT_TRUE(wait_for_path(link_, 5s)) << "the simulated board did not start";
        std::vector<std::string> tool = {"-c", link_};
        tool.insert(tool.end(), tool_args.begin(), tool_args.end());
        if (!wrapper_.empty()) {
            tool.insert(tool.begin(), VANTREL);
            tool.insert(tool.begin(), wrapper_.begin() + 1, wrapper_.end());
        }
        tool_.emplace(wrapper_.empty() ? VANTREL : wrapper_.front(), tool, path("console.txt"), fd3,
                      dir_);
    }

    // Waits, a minute at the most, until the tool's console shows piece.
    void wait_for_console(const std::string& piece) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!has(read_file(path("console.txt")), piece) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
    }

    static bool has(const std::string& text, const std::string& piece) {
        return text.find(piece) != std::string::npos;
    }

    // A program that start() runs the tool through (its words before the tool's path), such
    // as a shell that sets a limit first; empty: the tool itself.
    std::vector<std::string> wrapper_;
    std::string link_;
    std::optional<child> board_;
    std::optional<child> tool_;
    temp_folder folder_{"run"};
    const fs::path& dir_ = folder_.path();
    std::string loader_;
};

inline std::string flash_at(const run_result& r, std::size_t offset, std::size_t size) {
    return r.flash.size() >= offset + size ? r.flash.substr(offset, size) : std::string();
}

// A container with a record of another type first and three images at three offsets.
inline std::string
three_image_container(const std::vector<std::pair<std::uint32_t, std::string>>& images) {
    using namespace container_test;
    std::vector<record> list = {rec(0x10, bytes(20, 0x42))};
    for (const auto& [offset, data] : images) {
        list.push_back(rec(0x01, bytes{1, 2, 3}));
        list.push_back(rec(0xFE, bytes{static_cast<std::uint8_t>(offset),
                                       static_cast<std::uint8_t>(offset >> 8),
                                       static_cast<std::uint8_t>(offset >> 16),
                                       static_cast<std::uint8_t>(offset >> 24)}));
        list.push_back(rec(0xFF, bytes(data.begin(), data.end())));
    }
    const bytes file = records(list);
    return std::string(file.begin(), file.end());
}

} // namespace test
