// orlik-sim --boards from the outside: a line of boards, each flashed by its own run of the tool
// at the same time, a fault on one board only, signals to the line, and the bad command lines.
#include "processes.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BoardLine : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the line in dir_/line with the given options after --boards and --dir, and waits
    // until it has printed its list of links (empty when it did not come).
    std::vector<std::string> start(int boards, std::vector<std::string> options) {
        std::vector<std::string> args = {"--boards", std::to_string(boards), "--dir", path("line")};
        args.insert(args.end(), options.begin(), options.end());
        line_.emplace(ORLIK_SIM, args, path("line.txt"));
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string list;
        while (std::chrono::steady_clock::now() < until) {
            list = test::read_file(path("line.txt"));
            if (static_cast<int>(std::count(list.begin(), list.end(), '\n')) >= boards) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::vector<std::string> links;
        for (std::size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos;
             at = end + 1) {
            links.push_back(list.substr(at, end - at));
        }
        return links;
    }

    std::string board_file(int k, const std::string& ending) const {
        return path("line/board-" + std::to_string(k) + ending);
    }

    test::temp_folder folder_{"line"};
    const fs::path& dir_ = folder_.path();
    std::optional<test::child> line_;
};

// Three boards flashed at once, each by its own run of the tool; a fault given after --board K
// hits that board only. The line's folder is made when missing, and a flash file already there
// is read at the start.
TEST_F(BoardLine, EachBoardIsFlashedByItsOwnRun) {
    struct line_case {
        const char* name;
        std::vector<std::string> options;
        int codes[3]; // the tool's exit code on boards 1..3
    };
    const std::string image = test::random_text(20000, 5);
    test::write_file(dir_ / "loader.com", test::random_text(3000, 11));
    test::write_file(dir_ / "image.raw", image);
    for (const auto& c :
         {line_case{"all good", {}, {0, 0, 0}},
          line_case{"board 2 declines", {"--board", "2", "--decline"}, {0, 3, 0}}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "line");
        fs::create_directories(dir_ / "line");
        const std::string earlier = test::random_text(1000, 9);
        test::write_file(board_file(3, ".flash"), earlier);
        std::vector<std::string> options = {"--idle", "8", "--timeout", "150"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::vector<std::string> links = start(3, options);
        ASSERT_EQ(links.size(), 3u) << test::read_file(path("line.txt"));
        std::vector<std::unique_ptr<test::child>> tools;
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(links[k - 1], board_file(k, "")) << "the list in board order";
            EXPECT_TRUE(fs::is_symlink(links[k - 1]));
            tools.push_back(std::make_unique<test::child>(
                VANTREL,
                std::vector<std::string>{"-c", links[k - 1], "-p", path("loader.com"), "-d",
                                         path("image.raw"), "-o", "0x10000", "-b", "115"},
                path("console-" + std::to_string(k) + ".txt")));
        }
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(tools[k - 1]->wait(150s), c.codes[k - 1])
                << "board " << k << ":\n"
                << test::read_file(path("console-" + std::to_string(k) + ".txt"));
        }
        EXPECT_EQ(line_->wait(60s), 0) << test::read_file(path("line.txt"));
        EXPECT_EQ(test::read_file(path("line.txt")),
                  links[0] + "\n" + links[1] + "\n" + links[2] + "\n")
            << "the line prints its list and nothing else";
        for (int k = 1; k <= 3; ++k) {
            const std::string flash = test::read_file(board_file(k, ".flash"));
            ASSERT_EQ(flash.size(), 2u << 20) << "board " << k;
            const std::string expected =
                c.codes[k - 1] == 0 ? image : std::string(image.size(), '\xFF');
            EXPECT_TRUE(flash.substr(0x10000, image.size()) == expected) << "board " << k;
            EXPECT_NE(test::read_file(board_file(k, ".log")).find("session 1:"), std::string::npos)
                << "board " << k << "'s summary goes to its log";
            EXPECT_NE(test::read_file(board_file(k, ".json")).find("\"end\": \"closing\""),
                      std::string::npos)
                << "board " << k;
            EXPECT_FALSE(fs::exists(fs::symlink_status(links[k - 1]))) << "the link is removed";
        }
        EXPECT_EQ(test::read_file(board_file(3, ".flash")).substr(0, earlier.size()), earlier)
            << "the flash file already there was read at the start";
    }
}

// The line's exit code is the highest of its boards'; a board's own option overrides the
// common one.
TEST_F(BoardLine, ExitCodeIsTheHighestOfTheBoards) {
    ASSERT_EQ(
        start(3, {"--idle", "1", "--timeout", "60", "--board", "2", "--timeout", "0.5"}).size(),
        3u);
    EXPECT_EQ(line_->wait(30s), 3) << "board 2 timed out";
    EXPECT_NE(test::read_file(board_file(2, ".json")).find("\"timeout\""), std::string::npos)
        << test::read_file(board_file(2, ".json"));
    EXPECT_NE(test::read_file(board_file(1, ".json")).find("\"idle\""), std::string::npos)
        << test::read_file(board_file(1, ".json"));
}

// A signal to the line ends every board as it ends a single board, with its flash file and
// report written; a line killed outright takes its boards with it.
TEST_F(BoardLine, SignalEndsEveryBoard) {
    struct signal_case {
        int number;
        int code; // the line's
    };
    for (const auto& c :
         {signal_case{SIGTERM, 0}, signal_case{SIGINT, 0}, signal_case{SIGKILL, 128 + SIGKILL}}) {
        SCOPED_TRACE(c.number);
        fs::remove_all(dir_ / "line");
        const std::vector<std::string> links = start(3, {"--idle", "60", "--timeout", "60"});
        ASSERT_EQ(links.size(), 3u);
        kill(line_->pid(), c.number);
        EXPECT_EQ(line_->wait(20s), c.code);
        for (int k = 1; k <= 3; ++k) {
            // Without the line the boards end on their own; wait for each one's last file.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (fs::exists(fs::symlink_status(links[k - 1])) &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(links[k - 1]))) << "board " << k;
            EXPECT_TRUE(test::wait_for_path(board_file(k, ".json"), 5s)) << "board " << k;
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(fs::file_size(board_file(k, ".flash")), 2u << 20) << "board " << k;
            EXPECT_NE(test::read_file(board_file(k, ".json")).find("\"signal\""), std::string::npos)
                << test::read_file(board_file(k, ".json"));
        }
    }
}

TEST_F(BoardLine, BadCommandLinesAreRefused) {
    const std::string dir = path("line");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--boards", "0", "--dir", dir},
             {"--boards", "65", "--dir", dir},
             {"--boards", "two", "--dir", dir},
             {"--boards", "3"},
             {"--dir", dir},
             {"--board", "1", "--decline"},
             {"--boards", "3", "--dir", dir, "--board", "0", "--decline"},
             {"--boards", "3", "--dir", dir, "--board", "4", "--decline"},
             {"--boards", "3", "--dir", dir, "--board", "2x"},
             {"--boards", "3", "--dir", dir, "--board", "1", "--boards", "4"},
             {"--boards", "3", "--dir", dir, "--link", path("orlik0")},
             {"--boards", "3", "--dir", dir, "--board", "1", "--flash", path("f.bin")},
             {"--boards", "3", "--dir", dir, "--report", path("r.json")},
             {"--boards", "3", "--dir", dir, "--trace", path("t.txt")},
             {"--boards", "3", "--dir", dir, "--board", "2", "--flash-size", "0"}}) {
        std::string shown;
        for (const auto& a : args) {
            shown += " " + a;
        }
        test::child sim(ORLIK_SIM, args, path("out.txt"));
        EXPECT_EQ(sim.wait(10s), 2) << shown;
        const std::string out = test::read_file(path("out.txt"));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << shown << ":\n" << out;
        EXPECT_FALSE(fs::exists(dir)) << shown << ": nothing is started";
    }
}

} // namespace
