// Whole runs under the faults of the field: a port that goes away, waits that run out of time,
// and a control byte lost or damaged on the line. Each run ends by itself; the console, the exit
// code, the flash and what the board received are checked.
#include "whole_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::flash_at;
using test::run_result;
using test::three_image_container;
using test::WholeRun;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The closing command the board is to take last; the checks below expect it right after the final
// ESC, and where they do, the board's report also shows "final_speed": 9600.
const std::string closing = "speed   96  0  \n\r\n\r";

// The bytes the board took from the tool, in order, from its trace.
std::string bytes_received(const std::string& trace) {
    // Each trace line is read as four words (time, direction, speed, phase) and then hex bytes;
    // only "in" lines count. For example, "0.5 in 115200 ymodem 06 1b" adds the bytes 0x06 and
    // 0x1B, in that order.
    std::istringstream lines(trace);
    std::string line;
    std::string received;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string seconds, direction, speed, phase;
        // A line with fewer than four words fails the extraction and is skipped rather than read
        // as a half-filled record.
        if (!(words >> seconds >> direction >> speed >> phase) || direction != "in") {
            continue;
        }
        for (std::string hex; words >> hex;) {
            // Base 16, so "1b" gives 27; a word that is not hex makes std::stoi throw, which fails
            // the test that called this.
            received.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        }
    }
    return received;
}

// The size test comes first so that text.size() - tail.size() cannot wrap below zero; an empty
// tail always matches.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// --- A port that goes away ----------------------------------------------------------------

struct vanish_case {
    const char* name;
    // Passed unchanged as the simulator's --vanish-at value, such as "ymodem:3" or "request:2".
    const char* phase; // orlik-sim's --vanish-at
    // True sends bios.bin (the two-image container), false sends image.raw.
    bool container;
};

void PrintTo(const vanish_case& c, std::ostream* os) {
    *os << c.name;
}

class VanishingPort : public WholeRun, public ::testing::WithParamInterface<vanish_case> {};

// The board's end of the line goes away as an unplugged adapter does: the tool says so in one
// line within a second or two, skips the closing steps and ends with 3.
TEST_P(VanishingPort, EndsTheRunAtOnceWithOneLine) {
    // The container holds images at 0x10000 and 0x30000; each case flashes it or the 3000-byte raw
    // image, depending on c.container.
    const auto& c = GetParam();
    std::vector<std::pair<std::uint32_t, std::string>> images = {{0x10000, pattern_text(2000, 1)},
                                                                 {0x30000, pattern_text(900, 2)}};
    test::write_file(dir_ / "bios.bin", three_image_container(images));
    test::write_file(dir_ / "image.raw", pattern_text(3000, 3));
    const std::string link = path("orlik0");
    // --vanish-at picks the point where the board's end goes away; --idle and --timeout bound how
    // long the simulator itself lives.
    test::child board(ORLIK_SIM,
                      {"--link", link, "--report", path("report.json"), "--idle", "20", "--timeout",
                       "90", "--vanish-at", c.phase},
                      path("board.txt"));
    ASSERT_TRUE(test::wait_for_path(link, 5s));
    // The tool runs in dir_, so the relative names loader.com, bios.bin and image.raw resolve
    // there.
    test::child vantrel(
        VANTREL, {"-c", link, "-p", "loader.com", "-d", c.container ? "bios.bin" : "image.raw"},
        path("console.txt"), -1, dir_);
    // The board removes its link when it goes away.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The link is polled every 5 ms for up to 60 s; the moment it is gone (or the deadline)
    // becomes the start of the timing below.
    while (fs::exists(link) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    const auto vanished = std::chrono::steady_clock::now();
    // Up to 30 s is allowed here, but the check below demands the exit within 2 s of the link's
    // removal.
    const int code = vantrel.wait(30s);
    const auto took = std::chrono::steady_clock::now() - vanished;
    EXPECT_GE(board.wait(30s), 0);
    const std::string console = test::read_file(path("console.txt"));
    EXPECT_EQ(code, 3) << console;
    EXPECT_LT(took, 2s) << "the tool ended " << std::chrono::duration<double>(took).count()
                        << " s after the port went away";
    // The expected line carries the EIO error text in parentheses and the port path as given with
    // -c.
    const std::string line = "The serial port " + link +
                             " went away (Input/output error): the "
                             "flash is incomplete.\n";
    EXPECT_TRUE(has(console, line)) << console;
    // The line must be the last thing on the console: the closing steps are skipped and nothing is
    // printed after it.
    EXPECT_TRUE(ends_with(console, line)) << "nothing after the line: " << console;
    // None of these words may show up; the only report of the loss is the one line above.
    for (const char* noise :
         {"GetCommState", "SetCommState", "ReadFile Failed", "Read from Serial Port",
          "WriteFile Failed", "Writing to the serial"}) {
        EXPECT_FALSE(has(console, noise)) << noise;
    }
}

// Each row names the point of loss; only end_marker and second_image use the container.
INSTANTIATE_TEST_SUITE_P(Phases, VanishingPort,
                         ::testing::Values(vanish_case{"monitor", "monitor", false},
                                           vanish_case{"ymodem_block", "ymodem:3", false},
                                           vanish_case{"request", "request:2", false},
                                           vanish_case{"packet", "packet:5", false},
                                           vanish_case{"end_marker", "end:1", true},
                                           vanish_case{"second_image", "request:3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Waits that run out of time ------------------------------------------------------------

struct silence_case {
    const char* name;
    std::vector<std::string> board_args;
    bool container;
    // The expected exit code: 1 when the monitor gives no prompt, 3 for the loader's waits.
    int code;
    // A piece of the console; the last two rows give only the start of their line.
    std::string message;
    bool loader_ended; // the board took the final ESC and then the closing command
};

void PrintTo(const silence_case& c, std::ostream* os) {
    *os << c.name;
}

class SilentBoard : public WholeRun, public ::testing::WithParamInterface<silence_case> {};

TEST_P(SilentBoard, WaitEndsAfterTheLimitWithWhatToCheck) {
    const auto& c = GetParam();
    // The images are small (300 bytes each), so the runs reach the wait under test soon after
    // starting.
    std::vector<std::pair<std::uint32_t, std::string>> images = {{0x10000, pattern_text(300, 1)},
                                                                 {0x30000, pattern_text(300, 2)}};
    test::write_file(dir_ / "bios.bin", three_image_container(images));
    test::write_file(dir_ / "image.raw", pattern_text(300, 3));
    // The row's simulator options, plus a trace that shows what the board received.
    std::vector<std::string> board = c.board_args;
    board.insert(board.end(), {"--trace", path("trace.txt")});
    const auto started = std::chrono::steady_clock::now();
    // The limit is -t 3, which is where each row's message gets its "3 s"; if -t changes, the
    // messages must change with it.
    const run_result r =
        flash_file(c.container ? "bios.bin" : "image.raw", board, {"-t", "3", "-b", "115"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.code, c.code) << r.console;
    EXPECT_TRUE(has(r.console, c.message)) << r.console;
    // The limit is 3 s, and this loose bound only catches a wait that never ends.
    EXPECT_LT(took, 60s);
    const std::string received = bytes_received(test::read_file(path("trace.txt")));
    // Only the rows where the board took the final ESC also check the closing command and the
    // speed in the report.
    if (c.loader_ended) {
        EXPECT_TRUE(ends_with(received, std::string("\x1b") + closing))
            << "the final ESC, then the closing command";
        EXPECT_TRUE(has(r.report, "\"final_speed\": 9600")) << r.report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SilentBoard,
    ::testing::Values(
        silence_case{"prompt",
                     {"--no-colon"},
                     false,
                     1,
                     "The monitor began to talk but sent no prompt for 3 s: check the A23 jumper, "
                     "the power, the cable and the port.\n",
                     false},
        silence_case{"ready_byte",
                     {"--mute-loader"},
                     false,
                     3,
                     "No ready byte from the loader in 3 s: check the loader file (-p) and the "
                     "line speed (-b).\n",
                     false},
        silence_case{"offset_request",
                     {"--drop-byte", "offset-enq"},
                     false,
                     3,
                     "No offset or size request from the loader in 3 s",
                     true},
        silence_case{"next_image_request",
                     {"--drop-byte", "next-enq"},
                     true,
                     3,
                     "No request for the next image from the loader in 3 s",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// A loader that never answers, after the program started: with -t 0 the tool waits on; Ctrl-C
// still ends the run, with the final ESC and the closing command.
TEST_F(WholeRun, NoLimitKeepsWaitingUntilTheSignal) {
    // Same 300-byte image as in SilentBoard, but the loader is muted and -t 0 removes the limit.
    test::write_file(dir_ / "image.raw", pattern_text(300, 3));
    ASSERT_NO_FATAL_FAILURE(start({"--trace", path("trace.txt"), "--idle", "30", "--mute-loader"},
                                  {"-p", "loader.com", "-d", "image.raw", "-t", "0"}));
    // The console shows this text only once the program is started, so the 6 s that follow count
    // as waiting on the loader.
    wait_for_console("g 2000:0");
    // Six seconds is twice the 3 s limit the SilentBoard rows use, so a limit that was still in
    // force would have ended the run by now.
    std::this_thread::sleep_for(6s);
    // waitpid with WNOHANG returns 0 while the child is still running; a pid here would mean the
    // tool had already exited.
    EXPECT_EQ(waitpid(tool_->pid(), nullptr, WNOHANG), 0) << "the tool stopped waiting";
    kill(tool_->pid(), SIGTERM);
    // The run ends through the signal, so the expected code is 128 plus its number.
    EXPECT_EQ(tool_->wait(30s), 128 + SIGTERM);
    EXPECT_GE(board_->wait(60s), 0);
    const std::string received = bytes_received(test::read_file(path("trace.txt")));
    // Even a run ended by a signal sends the final ESC and then the closing command.
    EXPECT_TRUE(ends_with(received, std::string("\x1b") + closing));
}

// --- One control byte lost or damaged --------------------------------------------------------

struct byte_fault_case {
    const char* name;
    std::vector<std::string> board_args;
    bool container;
    int code;
    // When false, the flash must still be blank (all 0xFF).
    bool flashed;        // the images are in the flash, byte for byte
    // Empty means the console is not checked.
    std::string console; // a piece of the console, or empty
};

void PrintTo(const byte_fault_case& c, std::ostream* os) {
    *os << c.name;
}

class LostControlByte : public WholeRun, public ::testing::WithParamInterface<byte_fault_case> {};

TEST_P(LostControlByte, StaysInStepOrEndsTheImageCleanly) {
    const auto& c = GetParam();
    // The first image is 70000 bytes, so it spans from 0x10000 to 0x21170 and stays clear of the
    // second image at 0x30000.
    std::vector<std::pair<std::uint32_t, std::string>> images = {{0x10000, pattern_text(70000, 1)},
                                                                 {0x30000, pattern_text(3000, 2)}};
    const std::string raw = pattern_text(70000, 3);
    test::write_file(dir_ / "bios.bin", three_image_container(images));
    test::write_file(dir_ / "image.raw", raw);
    std::vector<std::string> board = c.board_args;
    board.insert(board.end(), {"--trace", path("trace.txt")});
    // -o 0x10000 puts the raw image where the expected flash below places it; -t 20 leaves room
    // for recovery after a lost byte.
    const run_result r =
        flash_file(c.container ? "bios.bin" : "image.raw", board, {"-t", "20", "-o", "0x10000"});
    EXPECT_EQ(r.code, c.code) << r.console;
    if (!c.console.empty()) {
        EXPECT_TRUE(has(r.console, c.console)) << r.console;
    }
    // 2 << 20 is 2 MiB of 0xFF, a blank flash; r.flash is compared whole, so it must be exactly
    // that size.
    std::string expected(2 << 20, '\xFF');
    if (c.container) {
        for (const auto& [offset, data] : images) {
            expected.replace(offset, data.size(), data);
        }
    } else {
        expected.replace(0x10000, raw.size(), raw);
    }
    // A recovered run must leave every image byte for byte and every other byte blank.
    if (c.flashed) {
        EXPECT_TRUE(r.flash == expected) << "the flash differs from the images";
    } else {
        // Nothing the loader may have misplaced was sent: no image byte is in the flash.
        EXPECT_EQ(r.flash.find_first_not_of('\xFF'), std::string::npos) << "bytes were programmed";
    }
    // Every row, the failing one included, ends with the board back at 9600.
    EXPECT_TRUE(has(r.report, "\"final_speed\": 9600")) << r.report;
}

// Only offset_ack_damaged ends the run (code 3, blank flash); every other lost or damaged byte is
// recovered and the flash comes out complete.
INSTANTIATE_TEST_SUITE_P(
    Faults, LostControlByte,
    ::testing::Values(
        byte_fault_case{"ready_lost", {"--drop-byte", "ready"}, false, 0, true, ""},
        byte_fault_case{"offset_ack_lost", {"--drop-byte", "offset-ack"}, false, 0, true, ""},
        byte_fault_case{"offset_ack_damaged",
                        {"--damage-byte", "offset-ack=NAK"},
                        false,
                        3,
                        false,
                        "it may have taken a wrong offset or size, so the image is not sent"},
        byte_fault_case{"size_ack_damaged", {"--damage-byte", "size-ack=NAK"}, false, 0, true, ""},
        byte_fault_case{"packet_ack_lost", {"--drop-byte", "packet-ack@3"}, false, 0, true, ""},
        byte_fault_case{
            "packet_ack_damaged", {"--damage-byte", "packet-ack@3=NAK"}, false, 0, true, ""},
        byte_fault_case{"end_ack_lost", {"--drop-byte", "end-ack"}, false, 0, true, ""},
        byte_fault_case{"next_ack_lost", {"--drop-byte", "next-ack"}, true, 0, true, ""},
        byte_fault_case{"next_ack_damaged", {"--damage-byte", "next-ack=NAK"}, true, 0, true, ""},
        byte_fault_case{"erase_bel_lost", {"--drop-byte", "erase-bel@2"}, true, 0, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
