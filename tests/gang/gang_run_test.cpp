// Whole runs of orlik-gang against simulated boards, one gang run per case with its boards in
// parallel: all boards good, one board of each kind of failure among good ones, a data file the
// runs refuse, a retry, Ctrl-C in the middle of the packets, and --all against a tree of ports.
#include "gang_output.h"
#include "port_tree.h"
#include "processes.h"
#include "sim_board.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include "terminal_screen.h"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sample_dir = SAMPLE_DIR;

using test::occurrences;
using test::sim_board;
using test::summary_row;

std::string expected_flash() {
    return test::read_file(sample_dir / "expected-flash.bin");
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
        gang_.emplace(ORLIK_GANG, words, output.empty() ? path("gang.txt") : output, -1, dir_);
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

    std::vector<nlohmann::json> interrupt_in_the_packets(bool twice = false);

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
    EXPECT_NE(output_.find("\n4 failed: 1 the loader declined, 1 no prompt from the monitor, 1 "
                           "the port went away, 1 no ready byte from the loader\n2 of 6 boards "
                           "programmed.\n"),
              std::string::npos)
        << output_;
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
        const nlohmann::json report = b.read_report();
        ASSERT_FALSE(report.is_discarded()) << test::read_file(b.report);
        for (const auto& session : report.at("sessions")) {
            EXPECT_EQ(session.at("ymodem_blocks"), 0);
            EXPECT_EQ(session.at("loader_started"), false);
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
std::vector<nlohmann::json> GangRun::interrupt_in_the_packets(bool twice) {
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
    EXPECT_NE(output_.find("\n3 stopped: 3 interrupted by signal 2\n0 of 3 boards programmed "
                           "(stopped by a signal).\n"),
              std::string::npos)
        << output_;
    std::vector<nlohmann::json> sessions;
    for (auto& b : boards) {
        SCOPED_TRACE(b.label);
        b.end();
        EXPECT_NE(summary_row(output_, b.label).find(" stopped "), std::string::npos) << output_;
        EXPECT_NE(output_.find("] " + b.label + ": stopped: interrupted by signal 2 (exit 130)\n"),
                  std::string::npos)
            << output_;
        EXPECT_NE(summary_row(output_, b.label).find("interrupted by signal 2 (exit 130)"),
                  std::string::npos)
            << output_;
        const nlohmann::json report = b.read_report();
        const bool one_session =
            report.is_object() && report.contains("sessions") && report["sessions"].size() == 1;
        EXPECT_TRUE(one_session) << test::read_file(b.report);
        if (one_session) {
            sessions.push_back(report["sessions"][0]);
            EXPECT_GT(sessions.back().value("packets", 0), 0);
        }
    }
    std::istringstream log(test::read_file(path("runs.jsonl")));
    int records = 0;
    for (std::string line; std::getline(log, line); ++records) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object() && record.value("outcome", "") == "interrupted") << line;
    }
    EXPECT_EQ(records, 3) << "one record per board";
    return sessions;
}

// Every run passes the signal on to its loader: the final ESC ends it.
TEST_F(GangRun, CtrlCEndsEveryLoader) {
    for (const auto& session : interrupt_in_the_packets()) {
        EXPECT_EQ(session.at("loader_end"), "final-esc");
    }
}

// Every board gets the closing speed command at the speed it runs at, and is back at 9600.
TEST_F(GangRun, CtrlCReturnsEveryBoardTo9600) {
    for (const auto& session : interrupt_in_the_packets()) {
        EXPECT_EQ(session.at("end"), "closing");
        EXPECT_EQ(session.at("final_speed"), 9600);
    }
}

// A second Ctrl-C is not passed on: every run finishes its clean-up (its loader ended, its
// board back at 9600 baud, its record written) and the gang prints its summary.
TEST_F(GangRun, SecondCtrlCDoesNotCutTheRunsShort) {
    for (const auto& session : interrupt_in_the_packets(true)) {
        EXPECT_EQ(session.at("loader_end"), "final-esc");
        EXPECT_EQ(session.at("end"), "closing");
        EXPECT_EQ(session.at("final_speed"), 9600);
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

namespace {

// A pseudo-terminal of columns x rows that the gang writes its table to, and the screen a person
// would see on it (tests/support/terminal_screen.h). After every redraw (each ends by showing
// the cursor again) it checks what a person relies on: the header and the totals on the screen
// within its rows, and nothing written above the table's top row.
class watched_terminal {
  public:
    watched_terminal(int columns, int rows) : screen_(columns, rows) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        path_ = ptsname(master_);
        set_size(columns, rows);
        // The test holds the terminal open too, so that the screen stays readable after the gang.
        held_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        reader_ = std::thread([this] { read(); });
    }
    ~watched_terminal() {
        over_ = true;
        reader_.join();
        close(held_);
        close(master_);
    }
    const std::string& path() const { return path_; }

    // Waits until nothing more comes (the writer is stopped), then resizes the window and the
    // screen model together.
    void resize(int columns, int rows) {
        while (std::chrono::steady_clock::now() - last_read() < 300ms) {
            std::this_thread::sleep_for(50ms);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        set_size(columns, rows);
        screen_.resize(columns, rows);
        redraws_after_resize_ = 0;
    }
    // Where the boards do not fit: once some are done, a count line holds them.
    bool expect_fold = false;

    template <class F> auto with_screen(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(screen_);
    }
    int redraws() {
        std::lock_guard<std::mutex> lock(mutex_);
        return redraws_;
    }
    int redraws_after_resize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return redraws_after_resize_;
    }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    // The first screen (text) after a redraw for which picks[k] held.
    std::string picked(std::size_t k = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return k < picked_.size() ? picked_[k] : std::string();
    }
    std::vector<std::function<bool(const test::terminal_screen&)>> picks;

  private:
    std::chrono::steady_clock::time_point last_read() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_read_;
    }
    void set_size(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ioctl(master_, TIOCSWINSZ, &size);
    }
    void read() {
        for (;;) {
            pollfd watched{master_, POLLIN, 0};
            if (poll(&watched, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    last_read_ = std::chrono::steady_clock::now();
                    for (ssize_t i = 0; i < n; ++i) {
                        take(buffer[i]);
                    }
                    continue;
                }
            }
            if (over_) {
                return;
            }
        }
    }
    void take(char c) {
        screen_.feed(std::string_view(&c, 1));
        tail_ = (tail_ + c).substr(tail_.size() + 1 > 6 ? tail_.size() + 1 - 6 : 0);
        if (tail_ == "\x1b[?25h") {
            check();
        }
    }
    // After one redraw.
    void check() {
        ++redraws_;
        ++redraws_after_resize_;
        const long lowest = screen_.lowest_row_written();
        int header = -1, totals = -1;
        bool done_folded = false;
        for (int r = 0; r < screen_.rows(); ++r) {
            const std::string row = screen_.row(r);
            done_folded =
                done_folded || (row.rfind("+ ", 0) == 0 && row.find(" done") != std::string::npos);
            if (row.rfind("PORT             PHASE", 0) == 0) {
                header = header < 0 ? r : -2; // twice: wrong
            }
            if (row.find(" boards: ") != std::string::npos &&
                row.find(" running, ") != std::string::npos) {
                totals = r;
            }
        }
        const std::string where = "redraw " + std::to_string(redraws_) + ":\n" + screen_.text();
        if (header < 0 || totals <= header) {
            failures_.push_back("the header once and the totals below it: " + where);
            return;
        }
        if (expect_fold && screen_.row(totals).find(": 0 done,") == std::string::npos &&
            !done_folded) {
            failures_.push_back("no count line of the boards done: " + where);
        }
        if (totals - header + 2 > screen_.rows()) {
            failures_.push_back("the table and the cursor's line do not fit: " + where);
        }
        const long top = screen_.scrolled() + header;
        if (top_ >= 0 && lowest < top_) {
            failures_.push_back("written above the table's top row: " + where);
        }
        top_ = top;
        for (const auto& line : screen_.scrollback()) {
            if (line.rfind("PORT             PHASE", 0) == 0) {
                failures_.push_back("a header in the scrollback: " + where);
                break;
            }
        }
        picked_.resize(picks.size());
        for (std::size_t k = 0; k < picks.size(); ++k) {
            if (picked_[k].empty() && picks[k](screen_)) {
                picked_[k] = screen_.text();
            }
        }
    }

    test::terminal_screen screen_;
    int master_ = -1, held_ = -1;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> over_{false};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
    std::string tail_;
    int redraws_ = 0, redraws_after_resize_ = 0;
    long top_ = -1;
    std::vector<std::string> failures_;
    std::vector<std::string> picked_;
};

bool screen_has(const test::terminal_screen& s, const std::string& piece) {
    return s.text().find(piece) != std::string::npos;
}

// Where ORLIK_GANG_SCREENS names a folder, the screens a test captured are kept there as text
// (docs/screens/ holds them).
void keep_screens(const std::string& name, const std::string& text) {
    if (const char* dir = std::getenv("ORLIK_GANG_SCREENS"); dir != nullptr && *dir != '\0') {
        test::write_file(fs::path(dir) / name, text);
    }
}

class GangSmallImage : public GangRun {
  protected:
    void SetUp() override {
        GangRun::SetUp();
        // A small raw image: the whole gang runs in a few seconds.
        std::string bytes(2048, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + 3);
        }
        test::write_file(dir_ / "small.raw", bytes);
    }
};

// 24 boards on an 80x24 terminal: after every redraw the screen holds the header, the count line
// of the boards that do not fit and the totals, nothing is written above the table's top row and
// no header goes into the scrollback. A resize to 80x12 in the middle redraws the table to the
// new height.
TEST_F(GangSmallImage, TwentyFourBoardsFitAnEightyByTwentyFourTerminal) {
    std::deque<sim_board> boards;
    for (int k = 1; k <= 24; ++k) {
        boards.emplace_back(dir_, "board-" + std::to_string(k), std::vector<std::string>{});
    }
    watched_terminal terminal(80, 24);
    terminal.expect_fold = true;
    terminal.picks = {
        [](const test::terminal_screen& s) { return screen_has(s, " left "); },
        [](const test::terminal_screen& s) {
            return s.rows() == 24 && screen_has(s, " more: ") && !screen_has(s, ": 0 done,") &&
                   !screen_has(s, " 0 running,");
        },
    };
    start_gang(join({"-d", "small.raw", "--color=never"}, links(boards)), terminal.path());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (terminal.picked().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(terminal.picked().empty())
        << terminal.with_screen([](auto& s) { return s.text(); });
    EXPECT_NE(terminal.picked().find("\n+ "), std::string::npos) << terminal.picked();
    // The window shrinks while the gang is held, so that no drawing for the old size is on its
    // way.
    kill(gang_->pid(), SIGSTOP);
    terminal.resize(80, 12);
    kill(gang_->pid(), SIGWINCH);
    kill(gang_->pid(), SIGCONT);
    while (terminal.redraws_after_resize() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string small = terminal.with_screen([](auto& s) { return s.text(); });
    EXPECT_GE(terminal.redraws_after_resize(), 3) << small;
    EXPECT_NE(small.find("\n+ "), std::string::npos) << small;
    // The rest of the run and the end on the full screen again.
    kill(gang_->pid(), SIGSTOP);
    terminal.resize(80, 24);
    kill(gang_->pid(), SIGWINCH);
    kill(gang_->pid(), SIGCONT);
    const int code = gang_->wait(150s);
    std::this_thread::sleep_for(300ms);
    for (const auto& failure : terminal.failures()) {
        ADD_FAILURE() << failure;
    }
    for (auto& b : boards) {
        b.end();
    }
    EXPECT_EQ(code, 0);
    const auto [text, headers] = terminal.with_screen([](auto& s) {
        std::size_t n = occurrences(s.text(), "\nPORT             PHASE");
        for (const auto& line : s.scrollback()) {
            n += line.rfind("PORT             PHASE", 0) == 0 ? 1 : 0;
        }
        return std::pair{s.text(), n};
    });
    EXPECT_NE(text.find("24 of 24 boards programmed."), std::string::npos) << text;
    EXPECT_LE(headers, 1U) << "one table, scrolled away by the summary";
    // Boards that end together may leave no screen with some done and some running.
    const std::string some_done =
        terminal.picked(1).empty() ? std::string()
                                   : "\nBack at 80x24, some boards done:\n\n" + terminal.picked(1);
    keep_screens("gang-24-on-80x24.txt", "During the loader upload:\n\n" + terminal.picked() +
                                             "\nAfter a resize to 80x12:\n\n" + small + some_done +
                                             "\nAt the end:\n\n" + text);
}

// 8 boards on an 80x24 terminal, one whose loader declines and one whose adapter goes away: the
// table fits without folding, a failed board shows its reason in its row while the others still
// run, every row has the colour of its result, and the summary counts the failures by reason.
TEST_F(GangSmallImage, EightBoardsShowTheirResultsInColour) {
    std::deque<sim_board> boards;
    for (int k = 1; k <= 8; ++k) {
        const std::vector<std::string> faults =
            k == 3   ? std::vector<std::string>{"--decline"}
            : k == 6 ? std::vector<std::string>{"--vanish-at", "packet:5"}
                     : std::vector<std::string>{};
        boards.emplace_back(dir_, "board-" + std::to_string(k), faults);
    }
    watched_terminal terminal(80, 24);
    terminal.picks = {[](const test::terminal_screen& s) {
        return screen_has(s, "board-3          the loader declined ") &&
               !screen_has(s, " 0 running,");
    }};
    start_gang(join({"-d", "small.raw", "--color=always"}, links(boards)), terminal.path());
    const int code = gang_->wait(150s);
    std::this_thread::sleep_for(300ms);
    for (const auto& failure : terminal.failures()) {
        ADD_FAILURE() << failure;
    }
    for (std::size_t k = 0; k < boards.size(); ++k) {
        if (k == 2 || k == 5) {
            boards[k].stop();
        } else {
            boards[k].end();
        }
    }
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(terminal.picked().empty()) << "board-3's reason did not show while others ran";
    const std::string text = terminal.with_screen([](auto& s) { return s.text(); });
    EXPECT_NE(text.find("\n2 failed: 1 the loader declined, 1 the port went away\n6 of 8 boards "
                        "programmed.\n"),
              std::string::npos)
        << text;
    // The colour of each summary row: green programmed, red failed.
    const auto colours = terminal.with_screen([](auto& s) {
        std::map<std::string, int> found;
        for (int r = 0; r < s.rows(); ++r) {
            const std::string row = s.row(r);
            if (row.find("s       0    1") != std::string::npos) { // a summary row
                found[row.substr(0, row.find(' '))] = s.foreground(r, 0);
            }
        }
        return found;
    });
    for (int k = 1; k <= 8; ++k) {
        const std::string label = "board-" + std::to_string(k);
        SCOPED_TRACE(label);
        ASSERT_TRUE(colours.count(label) != 0) << text;
        EXPECT_EQ(colours.at(label), k == 3 || k == 6 ? 31 : 32);
    }
    keep_screens("gang-8.txt", "While the boards take their images:\n\n" + terminal.picked() +
                                   "\nAt the end:\n\n" + text);
}

// Every run of one gang carries the gang's batch id, its board's label and the tags in its
// record. (This needs vantrel's --tag, --batch and --label.)
TEST_F(GangSmallImage, RunRecordsCarryTheBatchTheLabelAndTheTags) {
    std::deque<sim_board> boards;
    for (const char* name : {"b0", "b1"}) {
        boards.emplace_back(dir_, name, std::vector<std::string>{});
    }
    const int code = run_gang(join(
        {"-d", "small.raw", "--log", path("runs.jsonl"), "--tag", "station=3", "--tag", "lot=A7"},
        links(boards)));
    for (auto& b : boards) {
        b.end();
    }
    EXPECT_EQ(code, 0) << output_;
    const std::string said = "\norlik-gang: batch ";
    const std::size_t at = output_.find(said);
    ASSERT_NE(at, std::string::npos) << output_;
    const std::string batch =
        output_.substr(at + said.size(), output_.find('\n', at + 1) - at - said.size());
    EXPECT_EQ(batch.size(), std::string("20261213T074512Z-3f9a").size()) << batch;
    std::istringstream log(test::read_file(path("runs.jsonl")));
    std::set<std::string> labels;
    for (std::string line; std::getline(log, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        EXPECT_EQ(record.at("batch"), batch) << line;
        EXPECT_EQ(record.at("tags").at("station"), "3") << line;
        EXPECT_EQ(record.at("tags").at("lot"), "A7") << line;
        labels.insert(record.at("label").get<std::string>());
    }
    EXPECT_EQ(labels, (std::set<std::string>{"b0", "b1"}));
}

} // namespace
