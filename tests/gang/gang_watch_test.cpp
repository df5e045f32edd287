// orlik-gang --watch against simulated boards whose links appear and vanish in a scripted order
// (orlik-sim --link DIR/slots/slot-K --sessions 0): each board flashed once and not again while
// it stays, a board put back flashed again in its slot, the retries (by itself and by the r
// key on a terminal), the end on a signal, the metrics file whole at every read, and the slots
// of USB adapters named by their place in a tree of ports.
#include "exposition.h"
#include "gang_output.h"
#include "port_tree.h"
#include "processes.h"
#include "sim_board.h"
#include "temp_folder.h"
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::occurrences;
using test::summary_row;
using test::valid_exposition;

const fs::path sample_dir = SAMPLE_DIR;

// One simulated board in a slot: its link DIR/slots/NAME appears when it starts and goes when it
// ends. Each board has flash, report and output files of its own (NAME-<n>.*), so that a board
// put back in the same slot is told apart from the one before.
struct slot_board {
    std::string link, flash, report;
    std::optional<test::child> process;

    slot_board(const fs::path& dir, const std::string& slot, int n,
               const std::vector<std::string>& faults = {}, const fs::path& link_at = {})
        : link((link_at.empty() ? dir / "slots" / slot : link_at).string()),
          flash((dir / (slot + "-" + std::to_string(n) + ".flash")).string()),
          report((dir / (slot + "-" + std::to_string(n) + ".json")).string()) {
        std::vector<std::string> args = {"--link", link, "--flash",    flash, "--report",  report,
                                         "--idle", "3",  "--sessions", "0",   "--timeout", "200"};
        args.insert(args.end(), faults.begin(), faults.end());
        process.emplace(ORLIK_SIM, args,
                        (dir / (slot + "-" + std::to_string(n) + ".sim.txt")).string());
        EXPECT_TRUE(test::wait_for_path(link, 5s)) << "the simulated board " << slot;
    }
    // Takes the board away: its link goes, its flash and report are written.
    void remove() {
        kill(process->pid(), SIGTERM);
        EXPECT_GE(process->wait(15s), 0) << link << " did not end on SIGTERM";
    }
    nlohmann::json read_report() const {
        return nlohmann::json::parse(test::read_file(report), nullptr, false);
    }
    // The sessions in which a tool sent the board its loader (a board that waits ends a session
    // without one at each idle time).
    std::vector<nlohmann::json> flash_sessions() const {
        std::vector<nlohmann::json> out;
        const nlohmann::json r = read_report();
        if (r.is_object() && r.contains("sessions")) {
            for (const auto& session : r["sessions"]) {
                if (session.value("program_length", -1) >= 0) {
                    out.push_back(session);
                }
            }
        }
        return out;
    }
};

// The value of one sample line ("name{...} value"), or -1.
double sample_value(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stod(text.substr(at + name.size() + 2));
}

// Reads the metrics file over and over while the gang runs: every read must be a whole file.
class metrics_reader {
  public:
    explicit metrics_reader(fs::path file) : file_(std::move(file)) {
        thread_ = std::thread([this] {
            while (!over_) {
                std::string text = test::read_file(file_);
                if (!text.empty()) {
                    ++reads_;
                    std::string bad;
                    if (!valid_exposition(text, bad) ||
                        text.find("\norlik_gang_slots_connected ") == std::string::npos) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        broken_.push_back(bad + "\n---\n" + text);
                    }
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~metrics_reader() { stop(); }
    void stop() {
        over_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int reads() const { return reads_; }
    std::vector<std::string> broken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return broken_;
    }

  private:
    fs::path file_;
    std::thread thread_;
    std::atomic<bool> over_{false};
    std::atomic<int> reads_{0};
    std::mutex mutex_;
    std::vector<std::string> broken_;
};

class GangWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"loadbios.com", "bios.bin"}) {
            fs::copy_file(sample_dir / name, dir_ / name);
        }
        fs::create_directories(dir_ / "slots");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string pattern() const { return (dir_ / "slots" / "slot-*").string(); }

    void start_gang(const std::vector<std::string>& args) {
        std::vector<std::string> words = {
            "-p", "loadbios.com", "-d", "bios.bin", "--console-dir", path("consoles"), "--watch"};
        words.insert(words.end(), args.begin(), args.end());
        gang_.emplace(ORLIK_GANG, words, path("gang.txt"), -1, dir_);
    }
    std::string output() const { return test::read_file(path("gang.txt")); }
    // Waits until the gang's output holds piece n times.
    bool wait_for(const std::string& piece, std::size_t n = 1, std::chrono::seconds limit = 90s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (occurrences(output(), piece) < n) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Ends the gang with a signal; its exit code.
    int stop_gang(int number) {
        kill(gang_->pid(), number);
        const int code = gang_->wait(60s);
        output_ = output();
        return code;
    }

    test::temp_folder folder_{"gang-watch"};
    const fs::path& dir_ = folder_.path();
    std::optional<test::child> gang_;
    std::string output_;
};

// Two boards arrive; each is flashed once, and slot-2's board, which stays, is not flashed
// again. slot-1's board is taken away and another put in: it is flashed under the same slot.
// SIGTERM ends the gang with its summary. The metrics file is whole at every read, and counts
// the three boards.
TEST_F(GangWatch, EachBoardIsFlashedOnceAndABoardPutBackAgain) {
    const std::string expected = test::read_file(sample_dir / "expected-flash.bin");
    start_gang({"--metrics", path("station.prom"), pattern()});
    metrics_reader reader(dir_ / "station.prom");
    std::deque<slot_board> boards;
    boards.emplace_back(dir_, "slot-1", 1);
    boards.emplace_back(dir_, "slot-2", 1);
    ASSERT_TRUE(wait_for("] slot-1: programmed\n")) << output();
    ASSERT_TRUE(wait_for("] slot-2: programmed\n")) << output();
    // Longer than the boards' idle time: a board that stays waits for a next session in vain.
    std::this_thread::sleep_for(4s);
    boards[0].remove();
    ASSERT_TRUE(wait_for("] slot-1: removed\n")) << output();
    boards.emplace_back(dir_, "slot-1", 2);
    ASSERT_TRUE(wait_for("] slot-1: programmed\n", 2)) << output();
    const std::string metrics_before_end = test::read_file(dir_ / "station.prom");
    const int code = stop_gang(SIGTERM);
    reader.stop();
    boards[1].remove();
    boards[2].remove();

    EXPECT_EQ(code, 0) << output_;
    EXPECT_EQ(occurrences(output_, "] slot-1: connected, " + boards[0].link + "\n"), 2U) << output_;
    EXPECT_EQ(occurrences(output_, "] slot-2: connected, "), 1U) << output_;
    EXPECT_EQ(occurrences(output_, "] slot-2: port open\n"), 1U) << "flashed once\n" << output_;
    EXPECT_EQ(occurrences(output_, "] slot-1: port open\n"), 2U) << output_;
    for (const auto& b : boards) {
        SCOPED_TRACE(b.flash);
        EXPECT_EQ(test::read_file(b.flash), expected);
        EXPECT_EQ(b.flash_sessions().size(), 1U) << test::read_file(b.report);
    }
    EXPECT_NE(summary_row(output_, "slot-1").find(" done "), std::string::npos) << output_;
    EXPECT_NE(summary_row(output_, "slot-1").find("    2"), std::string::npos) << output_;
    EXPECT_NE(summary_row(output_, "slot-2").find("    1"), std::string::npos) << output_;
    EXPECT_NE(output_.find("\nprogrammed 3, failed 0, "), std::string::npos) << output_;

    EXPECT_GT(reader.reads(), 0);
    for (const auto& broken : reader.broken()) {
        ADD_FAILURE() << "a metrics file not whole or not valid: " << broken;
    }
    const std::string metrics = test::read_file(dir_ / "station.prom");
    EXPECT_EQ(sample_value(metrics, "orlik_gang_boards_total{result=\"programmed\"}"), 3)
        << metrics;
    EXPECT_EQ(sample_value(metrics, "orlik_gang_run_seconds_count"), 3) << metrics;
    EXPECT_EQ(sample_value(metrics, "orlik_gang_slots"), 2) << metrics;
    EXPECT_EQ(sample_value(metrics_before_end, "orlik_gang_slots_connected"), 2)
        << metrics_before_end;
    EXPECT_GT(sample_value(metrics, "orlik_gang_uptime_seconds"), 5) << metrics;
    // No temporary file left beside it.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find("station.prom.tmp-"), std::string::npos);
    }
}

// Ctrl-C in the middle of a board's packets: the run ends its loader (final ESC) and returns
// the board to 9600 baud, the summary is printed and the slot's board counts as stopped.
TEST_F(GangWatch, CtrlCEndsTheRunInFlightAndPrintsTheSummary) {
    start_gang({pattern()});
    slot_board board(dir_, "slot-1", 1);
    ASSERT_TRUE(wait_for("] slot-1: image 1/3 at ")) << output();
    std::this_thread::sleep_for(1s);
    const int code = stop_gang(SIGINT);
    board.remove();
    EXPECT_EQ(code, 3) << output_;
    EXPECT_NE(output_.find("\norlik-gang: signal 2: every run ends its loader and returns its "
                           "board to 9600 baud\n"),
              std::string::npos)
        << output_;
    EXPECT_NE(summary_row(output_, "slot-1").find(" stopped "), std::string::npos) << output_;
    EXPECT_NE(output_.find("\nprogrammed 0, failed 0, stopped 1, "), std::string::npos) << output_;
    const std::vector<nlohmann::json> sessions = board.flash_sessions();
    ASSERT_EQ(sessions.size(), 1U) << test::read_file(board.report);
    EXPECT_EQ(sessions[0].at("final_speed"), 9600);
    EXPECT_EQ(sessions[0].at("loader_end"), "final-esc");
}

// Points the slot's link at another board's terminal in one step (the slot's path never goes
// away, so the gang sees no new board): the next run of the slot meets that board.
void swap_link(const fs::path& slot, const std::string& other_link) {
    const fs::path target = fs::read_symlink(other_link);
    const fs::path temporary = slot.string() + ".new";
    fs::create_symlink(target, temporary);
    fs::rename(temporary, slot);
}

// With --retry 1 a failed board that stays connected runs again by itself. Its slot's link
// leads first to a board whose loader declines, then (while the first run goes on) to a good
// one: the retry programs it, and no run follows.
TEST_F(GangWatch, RetryRunsAFailedBoardAgainByItself) {
    slot_board bad(dir_, "bad", 1, {"--decline"}, dir_ / "bad");
    slot_board good(dir_, "good", 1, {}, dir_ / "good");
    start_gang({"--retry", "1", pattern()});
    fs::create_symlink(fs::read_symlink(bad.link), dir_ / "slots" / "slot-1");
    ASSERT_TRUE(wait_for("] slot-1: port open\n")) << output();
    swap_link(dir_ / "slots" / "slot-1", good.link);
    ASSERT_TRUE(wait_for("] slot-1: programmed\n")) << output();
    std::this_thread::sleep_for(1s);
    const int code = stop_gang(SIGTERM);
    bad.remove();
    good.remove();
    EXPECT_EQ(code, 0) << output_;
    EXPECT_NE(output_.find("\nslot-1: failed (the loader declined); retry 1 of 1\n"),
              std::string::npos)
        << output_;
    EXPECT_EQ(occurrences(output_, "] slot-1: port open\n"), 2U) << output_;
    EXPECT_EQ(test::read_file(good.flash), test::read_file(sample_dir / "expected-flash.bin"));
    EXPECT_NE(output_.find("\nprogrammed 1, failed 1 (1 the loader declined), "), std::string::npos)
        << output_;
}

// The gang on a pseudo-terminal (standard input, output and error), as a person runs it.
class gang_on_terminal {
  public:
    gang_on_terminal(const std::vector<std::string>& args, const fs::path& folder)
        : screen_(100, 30) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        const std::string slave = ptsname(master_);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        ioctl(master_, TIOCSWINSZ, &size);
        held_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        std::vector<std::string> words{ORLIK_GANG};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) {
            posix_spawn_file_actions_addopen(&actions, fd, slave.c_str(), O_RDWR, 0);
        }
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&pid_, ORLIK_GANG, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!over_) {
                pollfd watched{master_, POLLIN, 0};
                if (poll(&watched, 1, 100) > 0) {
                    const ssize_t n = ::read(master_, buffer, sizeof buffer);
                    if (n > 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        screen_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                    }
                }
            }
        });
    }
    ~gang_on_terminal() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        over_ = true;
        reader_.join();
        close(held_);
        close(master_);
    }
    pid_t pid() const { return pid_; }
    void type(char key) const { EXPECT_EQ(write(master_, &key, 1), 1); }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return screen_.text();
    }
    bool wait_for(const std::string& piece, std::chrono::seconds limit = 90s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (text().find(piece) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    int wait(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        done_ = true;
        std::this_thread::sleep_for(200ms); // the last bytes onto the screen
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The terminal's line settings now, as the next program on it finds them.
    termios settings() const {
        termios now{};
        tcgetattr(held_, &now);
        return now;
    }

  private:
    test::terminal_screen screen_;
    int master_ = -1, held_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    std::thread reader_;
    std::atomic<bool> over_{false};
    std::mutex mutex_;
};

// On a terminal: the slot's row shows the failure and its reason, the footer names the r key,
// and r runs the failed board (still connected) again; it is then programmed. The terminal's
// settings are as they were once the gang has ended.
TEST_F(GangWatch, TheRKeyRetriesAFailedBoardOnATerminal) {
    slot_board bad(dir_, "bad", 1, {"--decline"}, dir_ / "bad");
    slot_board good(dir_, "good", 1, {}, dir_ / "good");
    fs::create_symlink(fs::read_symlink(bad.link), dir_ / "slots" / "slot-1");
    gang_on_terminal gang({"-p", "loadbios.com", "-d", "bios.bin", "--console-dir",
                           path("consoles"), "--color=never", "--watch", pattern()},
                          dir_);
    const termios before = gang.settings();
    ASSERT_TRUE(gang.wait_for("r: retry the failed boards   Ctrl-C: stop")) << gang.text();
    ASSERT_TRUE(gang.wait_for(" FAILED ")) << gang.text();
    const std::string failed = gang.text();
    EXPECT_NE(failed.find("\nSLOT             STATE"), std::string::npos) << failed;
    EXPECT_NE(failed.find("the loader declined"), std::string::npos) << failed;
    EXPECT_NE(failed.find("\nprogrammed 0, failed 1 (1 the loader declined), "), std::string::npos)
        << failed;
    EXPECT_EQ(gang.settings().c_lflag & ICANON, 0U) << "the key is read without Enter";
    swap_link(dir_ / "slots" / "slot-1", good.link);
    gang.type('r');
    ASSERT_TRUE(gang.wait_for("slot-1: retried (r)")) << gang.text();
    ASSERT_TRUE(gang.wait_for("\nprogrammed 1, failed 1 (1 the loader declined), ")) << gang.text();
    kill(gang.pid(), SIGINT);
    EXPECT_EQ(gang.wait(60s), 0) << gang.text();
    bad.remove();
    good.remove();
    const std::string end = gang.text();
    EXPECT_NE(end.find("\nprogrammed 1, failed 1 (1 the loader declined), "), std::string::npos)
        << end;
    EXPECT_EQ(test::read_file(good.flash), test::read_file(sample_dir / "expected-flash.bin"));
    const termios after = gang.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's mode restored";
    EXPECT_NE(after.c_lflag & ICANON, 0U);
}

// Without patterns: the USB serial adapters of a tree of ports. A port that appears gets a slot
// named by its USB place; the same place with another tty number later is the same slot.
TEST_F(GangWatch, UsbPortsAreSlotsNamedByTheirPlace) {
    const test::port_tree tree(dir_ / "root");
    tree.uart_port("ttyS5");
    fs::create_directories(dir_ / "root" / "dev");
    start_gang({"--ports-root", tree.path(), "--settle", "0"});
    ASSERT_TRUE(wait_for("orlik-gang: batch ")) << output();
    tree.usb_port("1-4", "ttyUSB97");
    const std::string slot = "pci-0000:00:14.0-usb-0:4:1.0-port0";
    ASSERT_TRUE(wait_for(": connected, /dev/ttyUSB97 at " + slot + "\n", 1, 10s)) << output();
    ASSERT_TRUE(wait_for(": failed: ")) << output(); // no such device on this machine
    // The adapter goes and comes back at the same place as another tty.
    fs::remove(dir_ / "root" / "dev" / "ttyUSB97");
    fs::remove(dir_ / "root" / "sys" / "class" / "tty" / "ttyUSB97");
    ASSERT_TRUE(wait_for(": removed\n", 1, 10s)) << output();
    tree.usb_port("1-4", "ttyUSB98");
    ASSERT_TRUE(wait_for(": connected, /dev/ttyUSB98 at " + slot + "\n", 1, 10s)) << output();
    ASSERT_TRUE(wait_for(": failed: ", 2)) << output();
    const int code = stop_gang(SIGTERM);
    EXPECT_EQ(code, 3) << output_;
    const std::string out = output_;
    // One slot, run twice, and the UART is no slot.
    const std::size_t table = out.find("\nPORT             RESULT");
    ASSERT_NE(table, std::string::npos) << out;
    const std::string summary = out.substr(table + 1);
    EXPECT_EQ(occurrences(summary, " FAILED "), 1U) << out;
    EXPECT_EQ(occurrences(out, ": connected, "), 2U) << out;
    EXPECT_EQ(out.find("ttyS5"), std::string::npos) << out;
}

} // namespace

namespace {

// The one-shot mode keeps its metrics too: a port that cannot be opened is counted as failed
// with its reason, in a file that parses.
TEST_F(GangWatch, TheOneShotModeWritesItsMetrics) {
    gang_.emplace(ORLIK_GANG,
                  std::vector<std::string>{"-p", "loadbios.com", "-d", "bios.bin", "--console-dir",
                                           path("consoles"), "--metrics", path("once.prom"),
                                           "./no-such-port"},
                  path("gang.txt"), -1, dir_);
    EXPECT_EQ(gang_->wait(60s), 1) << output();
    const std::string metrics = test::read_file(dir_ / "once.prom");
    std::string bad;
    EXPECT_TRUE(valid_exposition(metrics, bad)) << bad << "\n" << metrics;
    EXPECT_NE(metrics.find("orlik_gang_boards_total{result=\"failed\",reason=\""),
              std::string::npos)
        << metrics;
    EXPECT_EQ(sample_value(metrics, "orlik_gang_boards_total{result=\"programmed\"}"), 0)
        << metrics;
    EXPECT_EQ(sample_value(metrics, "orlik_gang_slots"), 1) << metrics;
}

// A pattern whose folder is not there cannot be watched: one line, exit 1, no run.
TEST_F(GangWatch, APatternInAMissingFolderIsAnError) {
    start_gang({(dir_ / "nowhere" / "slot-*").string()});
    EXPECT_EQ(gang_->wait(30s), 1) << output();
    EXPECT_NE(output().find("\norlik-gang: cannot watch the folder " + path("nowhere") +
                            ": No such file or directory\n"),
              std::string::npos)
        << output();
}

} // namespace
