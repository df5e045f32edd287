// What the tool checks as it starts, seen from outside its process: a bad command line is one
// line and exit 2 with no port opened, and closed standard descriptors are never taken by the
// port or the log.
#include "platform/pty_pair.h"
#include "whole_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tool started with `closed` (0, 1 or 2; -1: none) closed and the others as test::child has
// them: input from /dev/null, output and errors to out_file, and `fd3` (when given) as 3. The exit
// code, or -1 when it did not end within limit (it is then killed).
int run_tool(const std::vector<std::string>& args, const std::string& out_file, int closed, int fd3,
             std::chrono::seconds limit) {
    std::vector<std::string> words{VANTREL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int out = closed == 1 ? 2 : 1;
    posix_spawn_file_actions_addopen(&actions, out, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (closed != 1 && closed != 2) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (closed >= 0) {
        posix_spawn_file_actions_addclose(&actions, closed);
    }
    if (fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    }
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, VANTREL, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) {
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// A bad command line: its one line and exit 2, with a port named first that the tool would
// open if it took the line; that pseudo-terminal stays in the kernel's default (canonical) mode
// and receives nothing. The -c rows name that port first and the value under test after it.
struct line_row {
    const char* name;
    std::vector<std::string> words;
    int code;
    std::string line; // the whole console, or its beginning when the row opens another port
    bool prefix = false;
};

void PrintTo(const line_row& r, std::ostream* os) {
    *os << r.name;
}

// The row's own pseudo-terminal without its /dev/ folder ("pts/N"): a word that certainly names
// an existing device, whatever other ports this machine has.
constexpr const char* own_pty = "@own-pty";

std::string no_port(const std::string& value, bool suggest) {
    std::string line = "vantrel: -c \"" + value +
                       "\" names no port: give a number n from 1 or COMn (the n-th serial port), "
                       "\\\\.\\COMn, or a device path that begins with /, ./ or ../";
    if (suggest) {
        line += "; did you mean -c /dev/" + value + "?";
    }
    return line + "\n";
}

// Every own_pty in text replaced by the word.
std::string with_pty(std::string text, const std::string& word) {
    for (std::size_t at = text.find(own_pty); at != std::string::npos;
         at = text.find(own_pty, at + word.size())) {
        text.replace(at, std::string(own_pty).size(), word);
    }
    return text;
}

std::string bad_wait(const std::string& value) {
    return "vantrel: -t \"" + value +
           "\" is not a whole number of seconds from 0 to 86400 (0: no limit)\n";
}

class BadCommandLine : public ::testing::TestWithParam<line_row> {
  protected:
    test::temp_folder folder_{"line"};
    const fs::path& dir_ = folder_.path();
};

TEST_P(BadCommandLine, OneLineAndNoPortOpened) {
    const line_row& row = GetParam();
    if (row.prefix && fs::exists("/dev/ttyS9")) {
        GTEST_SKIP() << "this machine has a /dev/ttyS9; the row would open it";
    }
    test::write_file(dir_ / "loader.com", "loader");
    test::write_file(dir_ / "image.raw", "image");
    test::write_file(dir_ / "read-only", "");
    test::pty_pair port;
    const test::unique_fd held = port.open_slave();
    ASSERT_TRUE(held);
    std::vector<std::string> args = {"-c", port.slave_path(),
                                     "-p", (dir_ / "loader.com").string(),
                                     "-d", (dir_ / "image.raw").string()};
    const std::string pty_word = port.slave_path().substr(std::string("/dev/").size());
    for (const std::string& word : row.words) {
        args.push_back(with_pty(word, pty_word));
    }
    const test::unique_fd read_only(open((dir_ / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string console = (dir_ / "console.txt").string();
    EXPECT_EQ(run_tool(args, console, -1, read_only.get(), 20s), row.code);
    const std::string said = test::read_file(console);
    const std::string line = with_pty(row.line, pty_word);
    if (row.prefix) {
        EXPECT_EQ(said.substr(0, line.size()), line);
    } else {
        EXPECT_EQ(said, line);
    }
    termios mode{};
    ASSERT_EQ(tcgetattr(held.get(), &mode), 0);
    EXPECT_NE(mode.c_lflag & ICANON, 0u) << "the port was set up";
    pollfd sent{port.master(), POLLIN, 0};
    EXPECT_EQ(poll(&sent, 1, 0), 0) << "bytes went to the port";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadCommandLine,
    ::testing::Values(
        // a device's name without its folder: the hint names the device where there is one
        line_row{"DeviceNameWithoutDev", {"-c", "ttyNOSUCH0"}, 2, no_port("ttyNOSUCH0", false)},
        line_row{"PtsWithoutDev", {"-c", own_pty}, 2, no_port(own_pty, true)},
        line_row{"PortZero", {"-c", "0"}, 2, no_port("0", false)},
        line_row{"NegativePort", {"-c", "-1"}, 2, no_port("-1", false)},
        line_row{"NumberWithJunk", {"-c", "4x"}, 2, no_port("4x", false)},
        // -c 10 is COM10 (/dev/ttyS9 here), not the port named before it
        line_row{"PortTenIsCom10",
                 {"-c", "10"},
                 1,
                 "Cannot open COM10 (/dev/ttyS9): No such file or directory",
                 true},
        line_row{"UnknownLetter",
                 {"-O", "0x1C0000"},
                 2,
                 "vantrel: unknown option -O (vantrel --help lists the options)\n"},
        line_row{"StrayWord",
                 {"bios.bin"},
                 2,
                 "vantrel: unexpected argument \"bios.bin\" (vantrel --help lists the options)\n"},
        line_row{"WaitWord", {"-t", "abc"}, 2, bad_wait("abc")},
        line_row{"WaitEmpty", {"-t", ""}, 2, bad_wait("")},
        line_row{"WaitNegative", {"-t", "-1"}, 2, bad_wait("-1")},
        line_row{"WaitSuffix", {"-t", "4g"}, 2, bad_wait("4g")},
        line_row{"WaitExponent", {"-t", "1e3"}, 2, bad_wait("1e3")},
        line_row{"ColorWord",
                 {"--color=yes"},
                 2,
                 "vantrel: --color \"yes\" is not auto, always or never\n"},
        line_row{
            "ColorEmpty", {"--color="}, 2, "vantrel: --color \"\" is not auto, always or never\n"},
        line_row{"ColorSeparateWord",
                 {"--color", "Always"},
                 2,
                 "vantrel: --color \"Always\" is not auto, always or never\n"},
        line_row{"EventsReadOnly",
                 {"--events", "3"},
                 2,
                 "The events descriptor 3 is not open for writing.\n"},
        // the run record's words, checked where they enter
        line_row{"TagWithoutEquals",
                 {"--tag", "station"},
                 2,
                 "vantrel: --tag \"station\" is not KEY=VALUE (for example --tag station=3)\n"},
        line_row{"TagKeyWithBlank",
                 {"--tag", "work order=1"},
                 2,
                 "vantrel: --tag \"work order=1\": the key must be 1 to 64 letters, digits, '_', "
                 "'-' or '.'\n"},
        line_row{"TagValueWithEscape",
                 {"--tag", "lot=\x1b[2J"},
                 2,
                 "vantrel: --tag \"lot=\\x1B[2J\": the value must be at most 256 bytes without "
                 "control characters\n"},
        line_row{"BatchWithBlank",
                 {"--batch", "lot 7"},
                 2,
                 "vantrel: --batch \"lot 7\" is not an id of 1 to 64 printable characters without "
                 "blanks\n"},
        line_row{"LabelTooLong",
                 {"--label", std::string(257, 'l')},
                 2,
                 "vantrel: --label \"" + std::string(257, 'l') +
                     "\" is not a text of 1 to 256 bytes without control characters\n"},
        line_row{"LabelMissing", {"--label"}, 2, "vantrel: --label needs a value\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole runs with one standard descriptor closed, with and without --log: the port and the log
// get numbers of their own, so the board hears only the tool's protocol (no console text) and
// the log holds only its record.
struct closed_case {
    int closed;
    bool log;
};

void PrintTo(const closed_case& c, std::ostream* os) {
    *os << "descriptor " << c.closed << (c.log ? " closed, with --log" : " closed");
}

class ClosedStandardDescriptor : public test::WholeRun,
                                 public ::testing::WithParamInterface<closed_case> {};

// The bytes the board received, from its trace: lines "<time> in <baud> <phase> xx xx ...".
std::string received_by_board(const std::string& trace) {
    std::string bytes;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string at, direction, baud, phase;
        words >> at >> direction >> baud >> phase;
        if (direction != "in") {
            continue;
        }
        for (std::string hex; words >> hex;) {
            bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        }
    }
    return bytes;
}

TEST_P(ClosedStandardDescriptor, BoardAndLogGetOnlyTheirOwnBytes) {
    const closed_case c = GetParam();
    const std::string image = pattern_text(1000, 31);
    test::write_file(dir_ / "image.raw", image);
    const std::string link = path("orlik0");
    test::child board(ORLIK_SIM,
                      {"--link", link, "--flash", path("flash.bin"), "--report",
                       path("report.json"), "--trace", path("trace.txt"), "--idle", "8",
                       "--timeout", "150"},
                      path("board.txt"));
    ASSERT_TRUE(test::wait_for_path(link, 5s)) << "the simulated board did not start";
    std::vector<std::string> args = {"-c", link, "-p", path("loader.com"), "-d", path("image.raw")};
    if (c.log) {
        args.insert(args.end(), {"--log", path("runs.jsonl")});
    }
    const int code = run_tool(args, path("console.txt"), c.closed, -1, 120s);
    EXPECT_GE(board.wait(60s), 0) << "the simulated board did not end";
    EXPECT_EQ(code, 0) << test::read_file(path("console.txt"));
    EXPECT_TRUE(test::read_file(path("flash.bin")).substr(0, image.size()) == image)
        << "the flash differs from the image";
    const std::string heard = received_by_board(test::read_file(path("trace.txt")));
    EXPECT_FALSE(heard.empty()) << "no trace";
    for (const char* text : {"Serial port", "Power up", "Flash programmed", "Press any key"}) {
        EXPECT_EQ(heard.find(text), std::string::npos) << "the board received \"" << text << '"';
    }
    if (c.log) {
        std::istringstream lines(test::read_file(path("runs.jsonl")));
        int records = 0;
        for (std::string line; std::getline(lines, line); ++records) {
            EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
                << "not a record: " << line;
        }
        EXPECT_EQ(records, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptor,
                         ::testing::Values(closed_case{0, false}, closed_case{1, false},
                                           closed_case{2, false}, closed_case{0, true},
                                           closed_case{1, true}, closed_case{2, true}),
                         [](const auto& info) {
                             return "Fd" + std::to_string(info.param.closed) +
                                    (info.param.log ? "WithLog" : "");
                         });

} // namespace
