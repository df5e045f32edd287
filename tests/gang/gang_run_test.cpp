// Whole runs of orlik-gang against simulated boards, one gang run per case with its boards in
// parallel: all boards good, one board of each kind of failure among good ones, a data file the
// runs refuse, a retry, Ctrl-C in the middle of the packets, and --all against a tree of ports.
#include "json_value.h"
#include "port_tree.h"
#include "processes.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sample_dir = SAMPLE_DIR;

// One simulated board in the test's folder, named by its label.
struct sim_board {
    std::string label;
    std::string link, flash, report;
    std::optional<test::child> process;

    sim_board(const fs::path& dir, const std::string& name, const std::vector<std::string>& faults,
              const std::string& idle = "3")
        : label(name), link((dir / name).string()), flash((dir / (name + ".flash")).string()),
          report((dir / (name + ".report.json")).string()) {
        std::vector<std::string> args = {"--link", link,     "--flash", flash,       "--report",
                                         report,   "--idle", idle,      "--timeout", "200"};
        args.insert(args.end(), faults.begin(), faults.end());
        process.emplace(ORLIK_SIM, args, (dir / (name + ".sim.txt")).string());
        EXPECT_TRUE(test::wait_for_path(link, 5s))
            << "the simulated board " << name << " did not start";
    }
    // Waits for the board to end its session by itself.
    void end() { EXPECT_GE(process->wait(40s), 0) << label << " did not end"; }
    // Ends a board that would wait on: it writes its report and flash as it goes.
    void stop() {
        kill(process->pid(), SIGTERM);
        EXPECT_GE(process->wait(15s), 0) << label << " did not end on SIGTERM";
    }
    std::optional<test::json> read_report() const {
        return test::json::parse(test::read_file(report));
    }
};

std::string expected_flash() {
    return test::read_file(sample_dir / "expected-flash.bin");
}

// The summary's row of a board, from its label to the line's end; empty when there is none.
std::string summary_row(const std::string& output, const std::string& label) {
    const std::size_t table = output.find("\nPORT             RESULT");
    if (table == std::string::npos) {
        return {};
    }
    const std::size_t at = output.find("\n" + label + " ", table + 1);
    if (at == std::string::npos) {
        return {};
    }
    return output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

class GangRun : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"loadbios.com", "bios.bin"}) {
            fs::copy_file(sample_dir / name, dir_ / name);
        }
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the gang from the test's folder with the sample loader and `args`.
    void start_gang(std::vector<std::string> args, const std::string& output = {}) {
        std::vector<std::string> words = {"-p", "loadbios.com", "--console-dir", path("consoles")};
        words.insert(words.end(), args.begin(), args.end());
        const auto cwd = fs::current_path();
        fs::current_path(dir_);
        gang_.emplace(ORLIK_GANG, words, output.empty() ? path("gang.txt") : output);
        fs::current_path(cwd);
    }
    int run_gang(std::vector<std::string> args, std::chrono::seconds limit = 150s) {
        start_gang(std::move(args));
        const int code = gang_->wait(limit);
        output_ = test::read_file(path("gang.txt"));
        return code;
    }
    std::vector<std::string> links(const std::deque<sim_board>& boards) const {
        std::vector<std::string> out;
        for (const auto& b : boards) {
            out.push_back(b.link);
        }
        return out;
    }
    static std::vector<std::string> join(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::vector<test::json> interrupt_in_the_packets(bool twice = false);

    test::temp_folder folder_{"gang"};
    const fs::path& dir_ = folder_.path();
    std::optional<test::child> gang_;
    std::string output_;
};

TEST_F(GangRun, FourGoodBoardsAreAllProgrammed) {
    std::deque<sim_board> boards;
    for (const char* name : {"b0", "b1", "b2", "b3"}) {
        boards.emplace_back(dir_, name, std::vector<std::string>{});
    }
    const int code = run_gang(join({"-d", "bios.bin"}, links(boards)));
    for (auto& b : boards) {
        b.end();
    }
    EXPECT_EQ(code, 0) << output_;
    EXPECT_EQ(output_.rfind("orlik-gang: 4 boards: " + boards[0].link, 0), 0U) << output_;
    EXPECT_EQ(occurrences(output_, "\nPower up the targets now\n"), 1U) << output_;
    EXPECT_NE(output_.find("\n4 of 4 boards programmed.\n"), std::string::npos) << output_;
    for (const auto& b : boards) {
        SCOPED_TRACE(b.label);
        EXPECT_TRUE(test::read_file(b.flash) == expected_flash()) << "the flash differs";
        const std::string row = summary_row(output_, b.label);
        EXPECT_NE(row.find(" done "), std::string::npos) << output_;
        EXPECT_NE(output_.find("] " + b.label + ": programmed\n"), std::string::npos);
        const std::string console = test::read_file(dir_ / "consoles" / (b.label + ".txt"));
        EXPECT_NE(console.find("Flash programmed: 3 images, 74028 bytes in "), std::string::npos)
            << console;
    }
}

struct failure_case {
    const char* label;
    std::vector<std::string> faults;
    std::string idle;
    std::string reason; // in the board's summary row
};

// One board of each kind of failure among good boards, in one gang run: each fails with its own
// reason, the good ones are programmed byte for byte.
TEST_F(GangRun, EachFailingBoardFailsAloneWhileTheOthersFinish) {
    const std::vector<failure_case> cases = {
        {"good0", {}, "3", ""},
        {"good1", {}, "3", ""},
        {"declined", {"--decline"}, "3", "the loader declined (exit 3)"},
        {"silent", {"--no-prompt"}, "90", "no prompt from the monitor (exit 1)"},
        {"vanished", {"--vanish-at", "packet:50"}, "3", "the port went away (exit 3)"},
        {"mute", {"--mute-loader"}, "3", "no ready byte from the loader (exit 3)"},
    };
    std::deque<sim_board> boards;
    for (const auto& c : cases) {
        boards.emplace_back(dir_, c.label, c.faults, c.idle);
    }
    const int code = run_gang(join({"-d", "bios.bin", "-t", "5"}, links(boards)));
    EXPECT_EQ(code, 3) << output_;
    EXPECT_NE(output_.find("\n2 of 6 boards programmed.\n"), std::string::npos) << output_;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const std::string row = summary_row(output_, cases[i].label);
        if (cases[i].reason.empty()) {
            boards[i].end();
            EXPECT_NE(row.find(" done "), std::string::npos) << output_;
            EXPECT_TRUE(test::read_file(boards[i].flash) == expected_flash())
                << "the flash differs";
        } else {
            boards[i].stop();
            EXPECT_NE(row.find(" FAILED "), std::string::npos) << output_;
            EXPECT_EQ(row.substr(row.size() - std::min(row.size(), cases[i].reason.size())),
                      cases[i].reason)
                << output_;
        }
    }
}

// A data file that every run refuses: nothing goes to any board.
TEST_F(GangRun, ADataFileEveryRunRefusesSendsNothing) {
    test::write_file(dir_ / "cut.bin", test::read_file(sample_dir / "bios.bin").substr(0, 100));
    std::deque<sim_board> boards;
    for (const char* name : {"b0", "b1"}) {
        boards.emplace_back(
            dir_, name, std::vector<std::string>{"--trace", path(name + std::string(".trace"))});
    }
    const int code = run_gang(join({"-d", "cut.bin"}, links(boards)), 60s);
    EXPECT_EQ(code, 2) << output_;
    EXPECT_NE(output_.find("\n0 of 2 boards programmed.\n"), std::string::npos) << output_;
    for (auto& b : boards) {
        SCOPED_TRACE(b.label);
        EXPECT_NE(summary_row(output_, b.label).find("cut.bin is cut short: "), std::string::npos)
            << output_;
        b.stop();
        // The trace: a line per byte group or event after its heading, the second word "in" for
        // bytes from the tool.
        const std::string trace = test::read_file(path(b.label + ".trace"));
        EXPECT_FALSE(trace.empty());
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string time, direction;
            words >> time >> direction;
            EXPECT_TRUE(time == "#" || direction != "in") << trace;
        }
        const auto report = b.read_report();
        ASSERT_TRUE(report) << test::read_file(b.report);
        for (const auto& session : (*report)["sessions"].items) {
            EXPECT_EQ(session["ymodem_blocks"].value, 0);
            EXPECT_FALSE(session["loader_started"].flag);
        }
    }
}

// A board that never answers its prompt runs again once with --retry 1, and no more.
TEST_F(GangRun, ABoardWithoutPromptRunsAgainOnce) {
    std::deque<sim_board> boards;
    boards.emplace_back(dir_, "silent", std::vector<std::string>{"--no-prompt", "--sessions", "2"},
                        "150");
    const int code = run_gang(join({"-d", "bios.bin", "-t", "5", "--retry", "1"}, links(boards)));
    boards[0].stop();
    EXPECT_EQ(code, 3) << output_;
    EXPECT_NE(output_.find("\nsilent: run 1 failed before any image (no prompt from the "
                           "monitor); running it again\n"),
              std::string::npos)
        << output_;
    EXPECT_EQ(occurrences(output_, "] silent: waiting for prompt\n"), 2U) << output_;
    const std::string row = summary_row(output_, "silent");
    EXPECT_NE(row.find(" FAILED "), std::string::npos) << output_;
    EXPECT_NE(row.find("    2  no prompt from the monitor (exit 1); retried after: no prompt "
                       "from the monitor"),
              std::string::npos)
        << output_;
    const std::string console = test::read_file(dir_ / "consoles" / "silent.txt");
    EXPECT_NE(console.find("\n--- orlik-gang: run 2 of " + boards[0].link + " ---\n"),
              std::string::npos)
        << console;
}

// Ctrl-C to a gang of three boards while every board takes packets (twice, 50 ms apart, where
// asked): the gang ends by the signal after its summary, every run writes its record, and each
// board's session is returned as its report tells it.
std::vector<test::json> GangRun::interrupt_in_the_packets(bool twice) {
    std::deque<sim_board> boards;
    for (const char* name : {"b0", "b1", "b2"}) {
        // The trace tells, where a board missed its closing steps, what came over the line.
        boards.emplace_back(
            dir_, name, std::vector<std::string>{"--trace", path(name + std::string(".trace"))});
    }
    start_gang(join({"-d", "bios.bin", "--log", path("runs.jsonl")}, links(boards)));
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto flashing = [&] {
        const std::string text = test::read_file(path("gang.txt"));
        for (const auto& b : boards) {
            if (text.find("] " + b.label + ": image 1/3 at ") == std::string::npos) {
                return false;
            }
        }
        return true;
    };
    while (!flashing() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(flashing()) << test::read_file(path("gang.txt"));
    std::this_thread::sleep_for(1s); // well into the packets of the first image
    kill(gang_->pid(), SIGINT);
    if (twice) {
        std::this_thread::sleep_for(50ms);
        kill(gang_->pid(), SIGINT);
    }
    gang_->wait(60s);
    output_ = test::read_file(path("gang.txt"));
    EXPECT_EQ(gang_->end_signal(), SIGINT) << output_;
    EXPECT_NE(output_.find("\n0 of 3 boards programmed (stopped by a signal).\n"),
              std::string::npos)
        << output_;
    std::vector<test::json> sessions;
    for (auto& b : boards) {
        SCOPED_TRACE(b.label);
        b.end();
        EXPECT_NE(summary_row(output_, b.label).find(" FAILED "), std::string::npos) << output_;
        EXPECT_NE(summary_row(output_, b.label).find("interrupted by signal 2 (exit 130)"),
                  std::string::npos)
            << output_;
        const auto report = b.read_report();
        EXPECT_TRUE(report && (*report)["sessions"].items.size() == 1) << test::read_file(b.report);
        if (report && (*report)["sessions"].items.size() == 1) {
            sessions.push_back((*report)["sessions"][0]);
            EXPECT_GT(sessions.back()["packets"].value, 0);
        }
    }
    std::istringstream log(test::read_file(path("runs.jsonl")));
    int records = 0;
    for (std::string line; std::getline(log, line); ++records) {
        const auto record = test::json::parse(line);
        EXPECT_TRUE(record && (*record)["outcome"].text == "interrupted") << line;
    }
    EXPECT_EQ(records, 3) << "one record per board";
    return sessions;
}

// Every run passes the signal on to its loader: the final ESC ends it.
TEST_F(GangRun, CtrlCEndsEveryLoader) {
    for (const auto& session : interrupt_in_the_packets()) {
        EXPECT_EQ(session["loader_end"].text, "final-esc");
    }
}

// Every board gets the closing speed command at the speed it runs at, and is back at 9600.
TEST_F(GangRun, CtrlCReturnsEveryBoardTo9600) {
    for (const auto& session : interrupt_in_the_packets()) {
        EXPECT_EQ(session["end"].text, "closing");
        EXPECT_EQ(session["final_speed"].value, 9600);
    }
}

// A second Ctrl-C is not passed on: every run finishes its clean-up (its loader ended, its
// board back at 9600 baud, its record written) and the gang prints its summary.
TEST_F(GangRun, SecondCtrlCDoesNotCutTheRunsShort) {
    for (const auto& session : interrupt_in_the_packets(true)) {
        EXPECT_EQ(session["loader_end"].text, "final-esc");
        EXPECT_EQ(session["end"].text, "closing");
        EXPECT_EQ(session["final_speed"].value, 9600);
    }
    EXPECT_NE(output_.find("orlik-gang: signal 2 again: the runs finish their clean-up"),
              std::string::npos)
        << output_;
}

// A board whose run programmed the flash but could not write its record is shown as programmed
// without its record, and the gang says so in its exit code.
TEST_F(GangRun, ABoardWithoutItsRunRecordIsProgrammedButNotDone) {
    std::deque<sim_board> boards;
    boards.emplace_back(dir_, "b0", std::vector<std::string>{});
    const int code = run_gang(join({"-d", "bios.bin", "--log", "/dev/full"}, links(boards)));
    boards[0].end();
    EXPECT_EQ(code, 4) << output_;
    EXPECT_TRUE(test::read_file(boards[0].flash) == expected_flash()) << "the flash differs";
    const std::string row = summary_row(output_, "b0");
    EXPECT_NE(row.find(" NO-LOG "), std::string::npos) << output_;
    EXPECT_NE(row.find("programmed, but the run record was not written (No space left on device) "
                       "(exit 4)"),
              std::string::npos)
        << output_;
    EXPECT_NE(output_.find("\n1 of 1 board programmed, 1 without a run record.\n"),
              std::string::npos)
        << output_;
}

// --all takes the free USB serial ports of the tree only; they do not exist here, so no run
// opens its port.
TEST_F(GangRun, AllTakesEveryFreeUsbPort) {
    const test::port_tree tree(dir_ / "root");
    tree.usb_port("1-4", "ttyUSB91");
    tree.usb_port("1-5", "ttyUSB92");
    tree.usb_port("1-6", "ttyUSB93");
    tree.holder(4711, "screen", "/dev/ttyUSB93");
    tree.uart_port("ttyS5");
    const int code = run_gang({"-d", "bios.bin", "--all", "--ports-root", tree.path()}, 60s);
    EXPECT_EQ(code, 1) << output_;
    EXPECT_EQ(output_.substr(0, output_.find('\n') + 1),
              "orlik-gang: 2 boards: /dev/ttyUSB91 /dev/ttyUSB92\n")
        << output_;
    EXPECT_NE(output_.find("\n0 of 2 boards programmed.\n"), std::string::npos) << output_;
    EXPECT_EQ(output_.find("Power up the targets now"), std::string::npos)
        << "no board waited for its prompt\n"
        << output_;
}

// Ports of the same file name in other folders, one of them named as the others' second would
// be: every board keeps its own label and console file.
TEST_F(GangRun, PortsOfTheSameNameKeepTheirOwnConsoles) {
    const std::vector<std::string> ports = {path("a/x-2"), path("b/x"), path("c/x")};
    const int code = run_gang(join({"-d", "bios.bin"}, ports), 60s);
    EXPECT_EQ(code, 1) << output_;
    std::size_t consoles = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "consoles")) {
        consoles += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(consoles, ports.size()) << output_;
}

// A port named relative to the folder the gang runs in ("./b0") is that port, not vantrel's
// default, and the gang names it as vantrel does.
TEST_F(GangRun, ARelativePortNameIsThePortItNames) {
    std::deque<sim_board> boards;
    boards.emplace_back(dir_, "b0", std::vector<std::string>{});
    const int code = run_gang({"-d", "bios.bin", "./b0"});
    boards[0].end();
    EXPECT_EQ(code, 0) << output_;
    EXPECT_TRUE(test::read_file(boards[0].flash) == expected_flash()) << "the flash differs";
    EXPECT_EQ(output_.rfind("orlik-gang: 1 board: ./b0\n", 0), 0U) << output_;
}

// What vantrel would refuse stops the gang before any run starts: one line, exit 2, and no
// console folder, as no run was started.
TEST_F(GangRun, WhatVantrelRefusesStopsTheGangUpFront) {
    struct refused {
        std::vector<std::string> words;
        std::string line;
    };
    const std::vector<refused> cases = {
        {{"-b", "77"}, "orlik-gang: vantrel would refuse every run: error baud rate.\n"},
        {{"b0"},
         "orlik-gang: \"b0\" names no port: give a number n from 1 or COMn (the n-th serial "
         "port), \\\\.\\COMn, or a device path that begins with /, ./ or ../\n"},
    };
    std::deque<sim_board> boards;
    boards.emplace_back(dir_, "b0", std::vector<std::string>{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int code = run_gang(join(join({"-d", "bios.bin"}, links(boards)), c.words), 30s);
        EXPECT_EQ(code, 2) << output_;
        EXPECT_EQ(output_, c.line);
        EXPECT_FALSE(fs::exists(dir_ / "consoles"));
    }
    boards[0].stop();
}

// Two names of one device would be two runs fighting for one port: the gang starts none.
TEST_F(GangRun, TwoNamesOfOneDeviceAreRefused) {
    test::write_file(dir_ / "ttyUSB95", "");
    fs::create_symlink(dir_ / "ttyUSB95", dir_ / "by-id-link");
    const int code = run_gang({"-d", "bios.bin", path("ttyUSB95"), path("by-id-link")}, 60s);
    EXPECT_EQ(code, 2) << output_;
    EXPECT_EQ(output_, "orlik-gang: " + path("ttyUSB95") + " and " + path("by-id-link") +
                           " are the same port\n");
    EXPECT_FALSE(fs::exists(dir_ / "consoles"));
}

} // namespace

namespace {

// On a terminal the gang draws its table in place: the rows are redrawn by moving the cursor up
// over them, at most ten times a second, and no change lines are written; the summary follows
// the last drawing.
TEST_F(GangRun, OnATerminalTheTableIsRedrawnInPlace) {
    std::deque<sim_board> boards;
    for (const char* name : {"t0", "t1"}) {
        boards.emplace_back(dir_, name, std::vector<std::string>{});
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // The test holds the terminal open too, so that the screen stays readable after the gang.
    const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    std::string screen;
    std::atomic<bool> over{false};
    std::thread reader([&] {
        for (;;) {
            pollfd watched{master, POLLIN, 0};
            if (poll(&watched, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) {
                    screen.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            if (over) {
                return;
            }
        }
    });
    const auto began = std::chrono::steady_clock::now();
    start_gang(join({"-d", "bios.bin"}, links(boards)), terminal);
    const int code = gang_->wait(150s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(300ms);
    over = true;
    reader.join();
    close(held);
    close(master);
    for (auto& b : boards) {
        b.end();
    }
    EXPECT_EQ(code, 0) << screen;
    // Header, two rows and the totals line: each redraw moves up over four lines.
    const std::size_t redraws = occurrences(screen, "\x1b[4A");
    EXPECT_GE(redraws, 5U) << screen;
    EXPECT_LE(static_cast<double>(redraws), 10 * seconds + 2) << "more than ten drawings a second";
    EXPECT_EQ(screen.find("] t0: "), std::string::npos) << "change lines on a terminal";
    EXPECT_EQ(occurrences(screen, "Power up the targets now"), 1U) << screen;
    const std::string last = screen.substr(screen.rfind("\x1b[4A"));
    EXPECT_NE(last.find("2 boards: 2 done, 0 failed, 0 running"), std::string::npos) << last;
    EXPECT_NE(last.find("2 of 2 boards programmed."), std::string::npos) << last;
    for (const auto& b : boards) {
        EXPECT_TRUE(test::read_file(b.flash) == expected_flash()) << b.label;
    }
}

} // namespace
