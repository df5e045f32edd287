// The tool as a person at a terminal sees it: its standard output on a pseudo-terminal in the
// kernel's default mode (LF shown as CR LF), the bytes played onto an 80x24 terminal model. The
// same runs into a pipe show what a log or a script gets. The environment (NO_COLOR) is set for
// the tool alone.
#include "platform/pty_pair.h"
#include "processes.h"
#include "temp_folder.h"
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct tool_run {
    int code = -1;
    bool timed_out = false;
    std::string output; // the bytes the terminal or the pipe got
};

// Runs the tool from folder with its standard output and error on a pseudo-terminal (or a
// pipe), standard input on /dev/null, and NO_COLOR set to no_color (or unset for null).
tool_run run_tool(const std::vector<std::string>& args, bool terminal, const char* no_color,
                  const fs::path& folder, std::chrono::seconds limit) {
    std::optional<test::pty_pair> screen;
    int read_end = -1;
    int write_end = -1;
    if (terminal) {
        screen.emplace();
        write_end = open(screen->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        read_end = dup(screen->master());
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        read_end = ends[0];
        write_end = ends[1];
    }
    const test::unique_fd reader(read_end);
    test::unique_fd writer(write_end);
    const test::unique_fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<std::string> words = {VANTREL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (no_color != nullptr) {
            setenv("NO_COLOR", no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        if (dup2(nothing.get(), 0) < 0 || dup2(writer.get(), 1) < 0 || dup2(writer.get(), 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    writer.reset();
    tool_run r;
    // A pseudo-terminal's master reads EIO once the tool has closed the terminal; a pipe ends.
    r.output = test::read_to_end(reader.get(), limit);
    const test::exit_status status = test::reap(pid, 10s);
    r.code = status.exited ? status.code : -1;
    r.timed_out = status.timed_out;
    return r;
}

// The output as the terminal model shows it.
test::terminal_screen screen_of(const std::string& output) {
    test::terminal_screen screen(80, 24);
    screen.feed(output);
    return screen;
}

class TerminalRun : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(dir_ / "loader.com", test::random_text(3000, 11));
        test::write_file(dir_ / "bios.raw", test::random_text(4096, 12));
    }
    test::temp_folder folder_{"terminal"};
    const fs::path& dir_ = folder_.path();
};

// A station where no board ever answers: the port is a pseudo-terminal with nobody behind it.
// The wait for the monitor shows a mark a second and the seconds left on a line of its own;
// the timeout line is red, the key wait says so, and the shell's prompt gets a line of its own.
// The screen is kept as no-board.txt beside the test for the documentation.
TEST_F(TerminalRun, NoBoardShowsTheWaitAndEndsItsLine) {
    test::pty_pair port; // the master is held and never answers
    fs::create_symlink(port.slave_path(), dir_ / "ttyUSB0");
    const std::vector<std::string> args = {"-c", "./ttyUSB0", "-p", "loader.com", "-d", "bios.raw"};
    const tool_run r = run_tool(args, true, nullptr, dir_, 90s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1) << r.output;
    test::terminal_screen screen(80, 24);
    screen.feed("$ vantrel -c ./ttyUSB0 -p loader.com -d bios.raw\r\n");
    screen.feed(r.output);
    EXPECT_EQ(screen.unknown_sequences(), 0u);
    EXPECT_EQ(screen.cursor_column(), 0) << "the shell's prompt starts a line of its own";
    const int prompt_row = screen.cursor_row();
    screen.feed("$ ");
    EXPECT_EQ(screen.row(1), "Serial port ./ttyUSB0 successfully reconfigured.");
    EXPECT_EQ(screen.row(2), "Power up the target with the A23 jumper installed now");
    EXPECT_EQ(screen.row(3), "Waiting for the monitor: .............................. 0 s left");
    EXPECT_EQ(screen.row(4), "Timeout waiting for target reset string. Please try again");
    EXPECT_EQ(screen.foreground(4, 0), 31);
    EXPECT_EQ(screen.row(prompt_row - 1), "Press any key...");
    EXPECT_EQ(screen.foreground(prompt_row - 1, 0), 0);
    std::ofstream("no-board.txt") << screen.text();
}

// Colour of a failure (a loader that does not exist) by where the output goes, --color and
// NO_COLOR; the run ends its last line in every case.
struct colour_row {
    const char* name;
    bool terminal;
    const char* colour_option; // null for none
    const char* no_color;      // null: unset
    bool coloured;
};

void PrintTo(const colour_row& r, std::ostream* os) {
    *os << r.name;
}

class FailureColour : public TerminalRun, public ::testing::WithParamInterface<colour_row> {};

TEST_P(FailureColour, RedOnlyWhereAsked) {
    const colour_row& row = GetParam();
    std::vector<std::string> args = {"-c", "3", "-p", "missing.com", "-d", "bios.raw"};
    if (row.colour_option != nullptr) {
        args.push_back(row.colour_option);
    }
    const tool_run r = run_tool(args, row.terminal, row.no_color, dir_, 20s);
    EXPECT_EQ(r.code, 2) << r.output;
    const std::string line = "Error opening file: missing.com process aborted";
    EXPECT_EQ(r.output.find("\x1b[31m" + line + "\x1b[0m") != std::string::npos, row.coloured)
        << r.output;
    EXPECT_EQ(r.output.find('\x1b') != std::string::npos, row.coloured) << r.output;
    if (row.terminal) {
        const test::terminal_screen screen = screen_of(r.output);
        EXPECT_EQ(screen.row(0), line);
        EXPECT_EQ(screen.foreground(0, 0), row.coloured ? 31 : 0);
        EXPECT_EQ(screen.cursor_column(), 0);
    } else {
        EXPECT_EQ(r.output.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureColour,
    ::testing::Values(colour_row{"PipeAuto", false, nullptr, nullptr, false},
                      colour_row{"PipeAlways", false, "--color=always", nullptr, true},
                      colour_row{"PipeAlwaysDespiteNoColor", false, "--color=always", "1", true},
                      colour_row{"TerminalAuto", true, nullptr, nullptr, true},
                      colour_row{"TerminalNoColor", true, nullptr, "1", false},
                      colour_row{"TerminalEmptyNoColor", true, nullptr, "", true},
                      colour_row{"TerminalNever", true, "--color=never", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// vantrel alone: the refusal of the missing loader, then one line of usage.
TEST_F(TerminalRun, NoOptionsGetsTheUsageLine) {
    const tool_run r = run_tool({}, false, nullptr, dir_, 20s);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.output, "Error opening file: (null) process aborted\nNo loader (-p) was named.\n"
                        "Usage: vantrel -c PORT -p LOADER -d DATA [-o OFFSET] [-b SPEED]; "
                        "vantrel --help lists the options.\n");
}

} // namespace
