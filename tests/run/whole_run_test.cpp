// Whole runs of the tool against the simulated board: the console, the exit
// code and the simulated flash, compared byte for byte with the images.
#include "console_tail.h"
#include "platform/pty_pair.h"
#include "whole_run.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using test::flash_at;
using test::run_result;
using test::three_image_container;
using test::WholeRun;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(WholeRun, RawImageOfEveryByteValueAt115200) {
    const std::string image = test::every_byte_image(1 << 20);
    test::write_file(dir_ / "image.raw", image);
    const run_result r = flash_file("image.raw", {}, {"-o", "0x100000", "-b", "115"});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(flash_at(r, 0x100000, image.size()) == image) << "the flash differs from the image";
    EXPECT_EQ(r.flash.substr(0, 0x100000), std::string(0x100000, '\xFF'))
        << "nothing else is written";
    EXPECT_TRUE(has(r.console, "\r0009Kb of 1024Kb"));
    EXPECT_TRUE(has(r.console, "\r1024Kb of 1024Kb"));
    EXPECT_TRUE(has(r.console, "Flash programmed: 1 image, 1048576 bytes"));
    EXPECT_TRUE(has(r.report, "\"end\": \"closing\""));
    EXPECT_TRUE(has(r.report, "\"final_speed\": 9600"));
    EXPECT_TRUE(has(r.report, "\"duplicates\": 0"));
}

class ContainerRun : public WholeRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(ContainerRun, ThreeImagesAtTheirOffsets) {
    std::vector<std::pair<std::uint32_t, std::string>> images = {
        {0x1C0000, pattern_text(3000, 1)},
        {0x000100, pattern_text(127 * 4, 2)},
        {0x0F0000, pattern_text(1, 3)}};
    test::write_file(dir_ / "BIOS.BIN", three_image_container(images));
    const run_result r = flash_file("BIOS.BIN", {}, {"-b", GetParam(), "-o", "0x5000"});
    EXPECT_EQ(r.code, 0) << r.console;
    std::string expected(2 << 20, '\xFF');
    for (const auto& [offset, data] : images) {
        expected.replace(offset, data.size(), data);
    }
    EXPECT_TRUE(r.flash == expected) << "the flash differs from the images";
    EXPECT_TRUE(has(r.console, "Flash programmed: 3 images, 3509 bytes"));
    std::size_t ended = 0;
    for (auto at = r.report.find("\"ended\": true"); at != std::string::npos;
         at = r.report.find("\"ended\": true", at + 1)) {
        ++ended;
    }
    EXPECT_EQ(ended, 3u) << "three end markers";
    EXPECT_TRUE(has(r.report, "\"offset\": 1835008, \"size\": 3000, \"packets\": 24"));
    EXPECT_TRUE(has(r.report, "\"offset\": 256, \"size\": 508, \"packets\": 5"));
    EXPECT_TRUE(has(r.report, "\"loader_end\": \"final-esc\""));
}

INSTANTIATE_TEST_SUITE_P(Speeds, ContainerRun, ::testing::Values("96", "115"),
                         [](const auto& info) { return test::case_name(info.param, info.index); });

// The ending is taken from the file's own name: a container reached through a path with a '.'
// in a folder's name is still programmed image by image, never sent whole to -o.
class DottedPathRun : public WholeRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(DottedPathRun, ContainerImagesGoWhereTheyBelong) {
    std::vector<std::pair<std::uint32_t, std::string>> images = {{0x1C0000, pattern_text(700, 7)},
                                                                 {0x000200, pattern_text(300, 8)}};
    fs::create_directories(dir_ / "fw-1.2");
    fs::create_directories(dir_ / "dir.v2");
    const std::string container = three_image_container(images);
    test::write_file(dir_ / "bios.bin", container);
    test::write_file(dir_ / "fw-1.2" / "bios.bin", container);
    test::write_file(dir_ / "dir.v2" / "bios.bin", container);
    const run_result r = flash_file(GetParam(), {}, {"-b", "115"});
    EXPECT_EQ(r.code, 0) << r.console;
    std::string expected(2 << 20, '\xFF');
    for (const auto& [offset, data] : images) {
        expected.replace(offset, data.size(), data);
    }
    EXPECT_TRUE(r.flash == expected) << "the flash differs from the images";
    EXPECT_TRUE(has(r.console, "Flash programmed: 2 images, 1000 bytes"));
}

INSTANTIATE_TEST_SUITE_P(Paths, DottedPathRun,
                         ::testing::Values("./bios.bin", "fw-1.2/bios.bin", "dir.v2/bios.bin",
                                           "dir.v2/../bios.bin"),
                         [](const auto& info) { return test::case_name(info.param, info.index); });

TEST_F(WholeRun, DialogueAt38400) {
    test::write_file(dir_ / "image.raw", pattern_text(500, 5));
    const run_result r = flash_file("image.raw", {"--segment", "1f00"}, {"-b", "38"});
    EXPECT_EQ(r.code, 0) << r.console;
    // The monitor echoes the commands the tool typed.
    EXPECT_TRUE(has(r.console, "dls\r\nSegment: 1F00"));
    EXPECT_TRUE(has(r.console, "yload 1f00:0\r\n"));
    EXPECT_TRUE(has(r.console, "speed 38 0\r\n"));
    EXPECT_TRUE(has(r.console, "g 1f00:0\r\n"));
    EXPECT_TRUE(has(r.console, "speed   96  0  \r\n"));
    EXPECT_TRUE(has(r.report, "\"program_length\": 3000"));
    EXPECT_TRUE(has(r.report, "\"final_speed\": 9600"));
    EXPECT_TRUE(flash_at(r, 0, 500) == pattern_text(500, 5));
}

// A loader that answers without a busy board's pause gives its start signal right after the
// size's ACK; the tool takes it there and sends at once (missed, it would wait about 114 s per
// image before it sent anything, beyond the limit here).
TEST_F(WholeRun, PromptLoaderCostsNoStartSignalWait) {
    const std::vector<std::pair<std::uint32_t, std::string>> images = {
        {0x1000, pattern_text(1000, 1)}, {0x4000, pattern_text(300, 2)}};
    test::write_file(dir_ / "two.bin", three_image_container(images));
    const run_result r =
        run({"--answer-at-once"}, {"-p", "loader.com", "-d", "two.bin", "-b", "115"}, 60s, dir_);
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_FALSE(has(r.console, "[\x06 06]")) << "the start signal was shown and thrown away";
    for (const auto& [offset, data] : images) {
        EXPECT_TRUE(flash_at(r, offset, data.size()) == data) << "the flash differs at " << offset;
    }
    EXPECT_TRUE(has(r.console, "Flash programmed: 2 images, 1300 bytes"));
}

struct failure_case {
    const char* name;
    std::vector<std::string> board_args;
    int code;
    std::vector<std::string> console; // pieces, in this order
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class FailedRun : public WholeRun, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailedRun, ExitCodeAndMessages) {
    const auto& c = GetParam();
    const std::string image = pattern_text(127 * 20, 9);
    test::write_file(dir_ / "image.raw", image);
    const run_result r = flash_file("image.raw", c.board_args, {"-b", "115"});
    EXPECT_EQ(r.code, c.code) << r.console;
    std::size_t at = 0;
    for (const auto& piece : c.console) {
        const auto found = r.console.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\n"
                                            << r.console;
        at = found == std::string::npos ? at : found + piece.size();
    }
    if (r.code == 0) {
        EXPECT_TRUE(flash_at(r, 0, image.size()) == image) << "exit 0 with a flash that differs";
    }
}

const std::string incomplete = "Flash NOT programmed completely: ";

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedRun,
    ::testing::Values(
        failure_case{
            "declined", {"--decline"}, 3, {"g 2000:0", incomplete + "the loader declined"}},
        failure_case{
            "naked_packets", {"--nak-packets", "0.2", "--seed", "3"}, 0, {"/", "Flash programmed"}},
        failure_case{
            "naked_blocks", {"--nak-blocks", "0.2", "--seed", "4"}, 0, {"/", "Flash programmed"}},
        failure_case{
            "failed_erase", {"--fail-erase", "0"}, 3, {"\nErase block ", " - err\n", incomplete}},
        failure_case{"loader_escape", {"--esc-at", "3"}, 3, {"**|\nFrame: 3h\n", incomplete}},
        failure_case{"silent_loader", {"--silent-after", "4"}, 3, {"****", incomplete}},
        failure_case{
            "corrupted_in", {"--corrupt-in", "0.002", "--seed", "5"}, 0, {"Flash programmed"}},
        failure_case{
            "corrupted_out", {"--corrupt-out", "0.01", "--seed", "6"}, 0, {"Flash programmed"}},
        failure_case{"dls_without_number",
                     {"--dls-no-number"},
                     3,
                     {"Unable to convert Havrel dls address:  ----\r\n:\n",
                      "Error getting download address\n", "speed   96  0  ",
                      incomplete + "no download address"}},
        // The board stays (its line open) until the tool has given up on the prompt.
        failure_case{"silent_board",
                     {"--no-prompt", "--idle", "60"},
                     1,
                     {"Power up the target with the A23 jumper installed now\n",
                      "Timeout waiting for target reset string. Please try again\nCheck that the "
                      "A23 jumper is installed, the board has power, the cable is connected and -c "
                      "names its port (vantrel -l lists the ports).\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that cannot be used are refused before the port is opened: the system's message, one
// line with the reason, exit code 2, and not one byte for the board.
struct bad_input_case {
    const char* name;
    std::vector<std::string> tool_args; // -p and -d, relative to the test folder
    std::vector<std::string> console;   // pieces, in this order
};

void PrintTo(const bad_input_case& c, std::ostream* os) {
    *os << c.name;
}

class BadInput : public WholeRun, public ::testing::WithParamInterface<bad_input_case> {
  protected:
    void SetUp() override {
        WholeRun::SetUp();
        using namespace container_test;
        fs::create_directory(dir_ / "folder");
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        test::write_file(dir_ / "empty.com", "");
        test::write_file(dir_ / "image.raw", pattern_text(1000, 3));
        std::vector<std::pair<std::uint32_t, std::string>> two = {{0x1000, pattern_text(300, 1)},
                                                                  {0x2000, pattern_text(300, 2)}};
        const std::string good = three_image_container(two);
        test::write_file(dir_ / "cut.bin", good.substr(0, good.size() - 100));
        std::vector<std::pair<std::uint32_t, std::string>> overlapping = {
            {0x1000, pattern_text(0x800, 1)}, {0x1400, pattern_text(0x100, 2)}};
        test::write_file(dir_ / "overlap.bin", three_image_container(overlapping));
        const bytes none = records({rec(0x10, bytes(10, 1)), rec(0x01, bytes{1}), rec(0x10, {2})});
        test::write_file(dir_ / "none.bin", std::string(none.begin(), none.end()));
        test::write_file(dir_ / (std::string(200, 'L') + ".com"), loader_);
    }
};

TEST_P(BadInput, IsRefusedBeforeThePortIsOpened) {
    const auto& c = GetParam();
    const run_result r = run({"--idle", "1"}, c.tool_args, 30s, dir_);
    EXPECT_EQ(r.code, 2) << r.console;
    std::size_t at = 0;
    for (const auto& piece : c.console) {
        const auto found = r.console.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\n"
                                            << r.console;
        at = found == std::string::npos ? at : found + piece.size();
    }
    EXPECT_FALSE(has(r.console, "successfully reconfigured")) << "the port was opened";
    EXPECT_EQ(std::count(r.console.begin(), r.console.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.console.size()))
        << "one line each: " << r.console;
    EXPECT_TRUE(has(r.report, "\"program_length\": -1")) << r.report;
    EXPECT_TRUE(has(r.report, "\"end\": \"idle\""));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    ::testing::Values(
        bad_input_case{"loader_directory",
                       {"-p", "folder", "-d", "image.raw"},
                       {"Error opening file: folder process aborted\n",
                        "folder is a directory, not a file.\n"}},
        bad_input_case{"data_fifo",
                       {"-p", "loader.com", "-d", "fifo"},
                       {"Error opening file fifo: process aborted\n",
                        "fifo is not a regular file (a pipe, a device or a socket).\n"}},
        bad_input_case{
            "loader_dev_null",
            {"-p", "/dev/null", "-d", "image.raw"},
            {"Error opening file: /dev/null process aborted\n", "/dev/null is not a regular file"}},
        bad_input_case{"empty_loader",
                       {"-p", "empty.com", "-d", "image.raw"},
                       {"Error opening file: empty.com process aborted\n",
                        "empty.com is empty: the board would start a program that is not "
                        "there.\n"}},
        bad_input_case{"missing_loader",
                       {"-p", "nothere.com", "-d", "image.raw"},
                       {"Error opening file: nothere.com process aborted\n",
                        "nothere.com: No such file or directory.\n"}},
        bad_input_case{
            "no_loader_named",
            {"-d", "image.raw"},
            {"Error opening file: (null) process aborted\n", "No loader (-p) was named.\n"}},
        bad_input_case{"missing_data_file",
                       {"-p", "loader.com", "-d", "nothere.raw"},
                       {"Error opening file nothere.raw: process aborted\n",
                        "nothere.raw: No such file or directory.\n"}},
        bad_input_case{"data_file_that_fails_to_read",
                       {"-p", "loader.com", "-d", "/proc/self/mem"},
                       {"Error opening file /proc/self/mem: process aborted\n",
                        "Reading /proc/self/mem failed: Input/output error.\n"}},
        bad_input_case{"truncated_container",
                       {"-p", "loader.com", "-d", "cut.bin"},
                       {"Error opening file cut.bin: process aborted\n",
                        "cut.bin is cut short: the file ends 202 bytes into the 300 bytes of "
                        "image 2.\n"}},
        bad_input_case{"overlapping_images",
                       {"-p", "loader.com", "-d", "overlap.bin"},
                       {"Error opening file overlap.bin: process aborted\n",
                        "Images 1 (0x00001000-0x000017FF) and 2 (0x00001400-0x000014FF) of "
                        "overlap.bin overlap at 0x00001400-0x000014FF: the later one would "
                        "overwrite the earlier.\n"}},
        bad_input_case{
            "container_without_images",
            {"-p", "loader.com", "-d", "none.bin"},
            {"Error opening file none.bin: process aborted\n", "none.bin holds no flash image"}},
        bad_input_case{"loader_name_too_long",
                       {"-p", std::string(200, 'L') + ".com", "-d", "image.raw"},
                       {"Loader name too long for the YMODEM header (204 characters, at most "
                        "122): "}}),
    [](const auto& info) { return std::string(info.param.name); });

// Block 0 carries the loader's own file name; a deep folder, even one whose path would not fit
// the header, makes no difference.
TEST_F(WholeRun, LoaderInADeepFolderIsNamedByItsFileName) {
    std::string deep = "some/deep/dir";
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
    }
    fs::create_directories(dir_ / deep);
    test::write_file(dir_ / deep / "loadbios.com", loader_);
    test::write_file(dir_ / "image.raw", pattern_text(400, 6));
    const run_result r =
        run({}, {"-p", deep + "/loadbios.com", "-d", "image.raw", "-b", "115"}, 120s, dir_);
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.report, "\"program_name\": \"loadbios.com\"")) << r.report;
    EXPECT_TRUE(flash_at(r, 0, 400) == pattern_text(400, 6));
}

// Warnings that do not refuse the file: an empty raw image (one packet of filler, as always) and
// a raw file that begins like a container.
TEST_F(WholeRun, WarningsForRawFilesThatAreProbablyNotMeant) {
    test::write_file(dir_ / "empty.raw", "");
    run_result r = flash_file("empty.raw", {});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.console, "Warning: empty.raw is empty: the loader gets one packet of 0xFF "
                               "filler and no image byte.\n"));
    EXPECT_TRUE(has(r.report, "\"packets\": 1"));

    std::vector<std::pair<std::uint32_t, std::string>> one = {{0x3000, pattern_text(200, 1)}};
    test::write_file(dir_ / "bios.bin.old", three_image_container(one));
    r = flash_file("bios.bin.old", {}, {"-o", "0x10000"});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.console, "Warning: bios.bin.old begins like an image container, but only "
                               "a file whose own name ends in \".bin\" is read as one: it is "
                               "sent whole as one raw image to 0x10000.\n"));
}

// A data file that goes away between the check and the transfer: the message, then the closing
// steps, which end the running loader with its ESC and return the board to 9600 baud.
TEST_F(WholeRun, DataFileGoneBeforeTheTransferStillEndsTheLoader) {
    test::write_file(dir_ / "image.raw", pattern_text(500, 2));
    test::write_file(dir_ / "big.com", pattern_text(6000, 12));
    ASSERT_NO_FATAL_FAILURE(start({"--idle", "5", "--wire"}, {"-p", "big.com", "-d", "image.raw"}));
    // The loader takes seconds at 9600 baud: the data file goes meanwhile.
    wait_for_console("yload 2000:0");
    fs::remove(dir_ / "image.raw");
    EXPECT_EQ(tool_->wait(90s), 3);
    EXPECT_GE(board_->wait(60s), 0);
    const std::string console = test::read_file(path("console.txt"));
    const std::string report = test::read_file(path("report.json"));
    EXPECT_TRUE(has(console, "Error opening file image.raw: process aborted\n")) << console;
    EXPECT_TRUE(has(console, "Flash NOT programmed completely: the data file cannot be opened"));
    EXPECT_TRUE(has(report, "\"loader_end\": \"final-esc\"")) << report;
    EXPECT_TRUE(has(report, "\"end\": \"closing\""));
    EXPECT_TRUE(has(report, "\"final_speed\": 9600"));
}

struct signal_case {
    const char* name;
    int signal_number;
    int second_signal; // sent 50 ms after the first, during the clean-up; 0 for none
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedRun : public WholeRun, public ::testing::WithParamInterface<signal_case> {};

// A signal in the middle of the transfer: the loader is ended, the board goes back to 9600
// baud, the record and the final event are written, and the tool then ends by that signal, as
// its parent (a shell running a chain of commands) sees it. A second signal during the
// clean-up is noted and cuts none of it short.
TEST_P(InterruptedRun, LeavesTheBoardAtTheMonitorSpeed) {
    const signal_case& c = GetParam();
    test::write_file(dir_ / "image.raw", pattern_text(300000, 4));
    const int events =
        open(path("events.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(events, 0);
    ASSERT_NO_FATAL_FAILURE(start(
        {"--idle", "5"},
        {"-p", "loader.com", "-d", "image.raw", "--log", "runs.jsonl", "--events", "3"}, events));
    close(events);
    // Signalled in the middle of the transfer, once the progress line shows.
    wait_for_console("Kb of 292Kb");
    kill(tool_->pid(), c.signal_number);
    if (c.second_signal != 0) {
        std::this_thread::sleep_for(50ms);
        kill(tool_->pid(), c.second_signal);
    }
    EXPECT_EQ(tool_->wait(30s), 128 + c.signal_number);
    EXPECT_EQ(tool_->end_signal(), c.signal_number) << "ended by the signal, not by exit()";
    EXPECT_GE(board_->wait(60s), 0);
    const std::string console = test::read_file(path("console.txt"));
    const std::string report = test::read_file(path("report.json"));
    EXPECT_TRUE(has(console, "\nInterrupted: the flash is incomplete.\n")) << console;
    EXPECT_FALSE(has(console, "Flash programmed"));
    auto record = nlohmann::json::parse(test::read_file(path("runs.jsonl")), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << "the record of an interrupted run";
    EXPECT_EQ(record["outcome"].get<std::string>(), "interrupted");
    EXPECT_EQ(record["exit_code"].get<double>(), 128 + c.signal_number);
    EXPECT_EQ(record["failure"].get<std::string>(),
              "interrupted by signal " + std::to_string(c.signal_number));
    ASSERT_EQ(record["images"].size(), 1u);
    EXPECT_EQ(record["images"][0]["result"].get<std::string>(), "interrupted");
    EXPECT_GT(record["images"][0]["packets"].get<double>(), 0);
    const std::string stream = test::read_file(path("events.txt"));
    const std::size_t last = stream.rfind('\n', stream.size() - 2);
    auto final_event = nlohmann::json::parse(
        stream.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
    ASSERT_FALSE(final_event.is_discarded()) << stream;
    EXPECT_EQ(final_event["event"].get<std::string>(), "failed");
    EXPECT_EQ(final_event["exit_code"].get<double>(), 128 + c.signal_number);
    EXPECT_TRUE(has(report, "\"loader_end\": \"final-esc\"")) << report;
    EXPECT_TRUE(has(report, "\"end\": \"closing\""));
    EXPECT_TRUE(has(report, "\"final_speed\": 9600"));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(signal_case{"sigint", SIGINT, 0},
                                           signal_case{"sigterm", SIGTERM, 0},
                                           signal_case{"two_sigints", SIGINT, SIGINT},
                                           signal_case{"sigterm_then_sighup", SIGTERM, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C once every image is confirmed (here during the closing steps, after the closing
// command's echo): the flash is programmed, the run ends as a key would, with exit code 0.
TEST_F(WholeRun, CtrlCAfterTheLastEndMarkerKeepsTheRunProgrammed) {
    test::write_file(dir_ / "image.raw", pattern_text(3000, 8));
    ASSERT_NO_FATAL_FAILURE(
        start({"--idle", "5"}, {"-p", "loader.com", "-d", "image.raw", "--log", "runs.jsonl"}));
    wait_for_console("speed   96");
    kill(tool_->pid(), SIGINT);
    EXPECT_EQ(tool_->wait(30s), 0);
    EXPECT_EQ(tool_->end_signal(), 0);
    EXPECT_GE(board_->wait(60s), 0);
    const std::string console = test::read_file(path("console.txt"));
    EXPECT_TRUE(has(console, "\nFlash programmed: 1 image, 3000 bytes in ")) << console;
    EXPECT_FALSE(has(console, "Interrupted")) << console;
    auto record = nlohmann::json::parse(test::read_file(path("runs.jsonl")), nullptr, false);
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["outcome"].get<std::string>(), "programmed");
    EXPECT_EQ(record["exit_code"].get<double>(), 0);
    EXPECT_TRUE(has(test::read_file(path("report.json")), "\"final_speed\": 9600"));
}

// A clean-up that hangs (here a console that nobody reads, its pipe full before the tool
// starts) is bounded: the tool ends by the signal about 2 s after it came, a second signal
// or not.
TEST_F(WholeRun, CleanUpThatHangsEndsByTheSignal) {
    test::write_file(dir_ / "image.raw", pattern_text(100, 1));
    const std::string console = path("console.fifo");
    ASSERT_EQ(mkfifo(console.c_str(), 0644), 0);
    const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = open(console.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    test::child tool(
        VANTREL, {"-c", path("no-such-port"), "-p", path("loader.com"), "-d", path("image.raw")},
        console);
    std::this_thread::sleep_for(300ms); // the tool is blocked on its first console line
    kill(tool.pid(), SIGINT);
    EXPECT_EQ(tool.wait(30s), 128 + SIGINT) << "the tool ended within the bound";
    EXPECT_EQ(tool.end_signal(), SIGINT);
    close(filler);
    close(reader);
}

// The file's SHA-256 as sha256sum prints it; empty without sha256sum.
std::string sha256sum(const std::string& file) {
    std::FILE* tool = popen(("sha256sum '" + file + "' 2>/dev/null").c_str(), "r");
    if (tool == nullptr) {
        return "";
    }
    std::string digest(64, '\0');
    digest.resize(std::fread(digest.data(), 1, digest.size(), tool));
    pclose(tool);
    return digest;
}

// The log's lines, each read as JSON (a line that is not valid JSON fails the test).
std::vector<nlohmann::json> log_records(const std::string& text) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << "not one JSON object: " << line;
        if (!record.is_discarded()) {
            records.push_back(record);
        }
    }
    return records;
}

// --log appends one line per run, whatever the run's end: programmed, declined, refused for a
// file, and a port that cannot be opened.
TEST_F(WholeRun, LogAppendsOneRecordPerRun) {
    const std::string image = pattern_text(127 * 30 + 5, 21);
    test::write_file(dir_ / "image.raw", image);
    const std::string log = path("runs.jsonl");
    const run_result good = flash_file("image.raw", {}, {"-o", "0x10000", "--log", log});
    EXPECT_EQ(good.code, 0) << good.console;
    const run_result declined = flash_file("image.raw", {"--decline"}, {"--log=" + log});
    EXPECT_EQ(declined.code, 3) << declined.console;
    const run_result refused =
        flash_file("nothere.raw", {"--idle", "1"}, {"-b", "38", "--log", log});
    EXPECT_EQ(refused.code, 2) << refused.console;
    {
        test::child missing(VANTREL,
                            {"-c", path("no-such-port"), "-p", path("loader.com"), "-d",
                             path("image.raw"), "--log", log},
                            path("console.txt"));
        EXPECT_EQ(missing.wait(30s), 1);
    }

    std::vector<nlohmann::json> records = log_records(test::read_file(log));
    ASSERT_EQ(records.size(), 4u);
    nlohmann::json& r = records[0];
    EXPECT_EQ(r["outcome"].get<std::string>(), "programmed");
    EXPECT_EQ(r["exit_code"].get<double>(), 0);
    EXPECT_TRUE(r["failure"].is_null());
    EXPECT_EQ(r["port"].get<std::string>(), path("orlik0"));
    EXPECT_EQ(r["baud"].get<double>(), 115200);
    EXPECT_EQ(r["loader"]["path"].get<std::string>(), "loader.com");
    EXPECT_EQ(r["loader"]["size"].get<double>(), static_cast<double>(loader_.size()));
    EXPECT_EQ(r["data"]["size"].get<double>(), static_cast<double>(image.size()));
    if (const std::string digest = sha256sum(path("loader.com")); !digest.empty()) {
        EXPECT_EQ(r["loader"]["sha256"].get<std::string>(), digest);
        EXPECT_EQ(r["data"]["sha256"].get<std::string>(), sha256sum(path("image.raw")));
    }
    EXPECT_EQ(r["ymodem"]["result"].get<std::string>(), "sent");
    EXPECT_EQ(r["ymodem"]["blocks"].get<double>(), (loader_.size() + 127) / 128);
    ASSERT_EQ(r["images"].size(), 1u);
    EXPECT_EQ(r["images"][0]["offset"].get<double>(), 0x10000);
    EXPECT_EQ(r["images"][0]["size"].get<double>(), static_cast<double>(image.size()));
    EXPECT_EQ(r["images"][0]["packets"].get<double>(), 31);
    EXPECT_EQ(r["images"][0]["resends"].get<double>(), 0);
    EXPECT_EQ(r["images"][0]["result"].get<std::string>(), "complete");
    EXPECT_GT(r["duration_s"].get<double>(), 0);

    EXPECT_EQ(records[1]["outcome"].get<std::string>(), "incomplete");
    EXPECT_EQ(records[1]["exit_code"].get<double>(), 3);
    EXPECT_EQ(records[1]["failure"].get<std::string>(), "the loader declined");
    EXPECT_TRUE(records[1]["images"].empty());

    EXPECT_EQ(records[2]["outcome"].get<std::string>(), "refused");
    EXPECT_EQ(records[2]["exit_code"].get<double>(), 2);
    EXPECT_EQ(records[2]["failure"].get<std::string>(), "nothere.raw: No such file or directory.");
    EXPECT_EQ(records[2]["baud"].get<double>(), 38400);
    EXPECT_TRUE(records[2]["data"]["sha256"].is_null());
    EXPECT_TRUE(records[2]["ymodem"].is_null());

    EXPECT_EQ(records[3]["outcome"].get<std::string>(), "no-board");
    EXPECT_EQ(records[3]["failure"].get<std::string>(), "the port could not be opened");
    EXPECT_EQ(records[3]["data"]["sha256"].get<std::string>(),
              records[0]["data"]["sha256"].get<std::string>());
}

// Each failure is named by its cause, the same in the closing line and in the record's
// failure, and every image count is the data file's own. The container holds three images, in
// 64 KiB blocks 1, 2 and 3 (8, 16 and 4 packets); the board's packet count runs over the images.
struct cause_case {
    const char* name;
    std::vector<std::string> board_args;
    bool container;
    std::string failure;       // the closing line's cause and the record's failure
    std::string counts;        // what the closing line counts
    std::string advice;        // a line before it ("" for none)
    std::size_t record_images; // the images the record holds
};

void PrintTo(const cause_case& c, std::ostream* os) {
    *os << c.name;
}

class FailureCause : public WholeRun, public ::testing::WithParamInterface<cause_case> {};

TEST_P(FailureCause, IsNamedInTheClosingLineAndTheRecord) {
    const auto& c = GetParam();
    test::write_file(dir_ / "bios.bin", three_image_container({{0x10000, pattern_text(1000, 1)},
                                                               {0x20000, pattern_text(2000, 2)},
                                                               {0x30000, pattern_text(500, 3)}}));
    test::write_file(dir_ / "image.raw", pattern_text(5000, 4));
    const run_result r = flash_file(c.container ? "bios.bin" : "image.raw", c.board_args,
                                    {"-t", "3", "-o", "0x10000", "--log", "runs.jsonl"});
    EXPECT_EQ(r.code, 3) << r.console;
    EXPECT_TRUE(has(r.console, "\nFlash NOT programmed completely: " + c.failure + " (" + c.counts))
        << r.console;
    if (!c.advice.empty()) {
        EXPECT_TRUE(has(r.console, "\n" + c.advice + "\n")) << r.console;
    }
    EXPECT_FALSE(has(r.console, "not every packet and end marker")) << r.console;
    std::vector<nlohmann::json> records = log_records(test::read_file(path("runs.jsonl")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["failure"].get<std::string>(), c.failure);
    EXPECT_EQ(records[0]["images"].size(), c.record_images);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureCause,
    ::testing::Values(
        cause_case{"failed_erase",
                   {"--fail-erase", "2"},
                   true,
                   "the erase failed at packet 1 of image 2",
                   "2 of 3 images confirmed",
                   "",
                   3},
        // The loader answers packets 1..10: all 8 of image 1, then 2 of image 2.
        cause_case{"silent_mid_image",
                   {"--silent-after", "10"},
                   true,
                   "the loader fell silent with 254 of 2000 bytes of image 2 sent",
                   "1 of 3 images confirmed",
                   "The loader fell silent with 254 of 2000 bytes of image 2 sent and said nothing "
                   "more in 3 s: check the loader file, the line speed and the cable.",
                   2},
        cause_case{"silent_raw_image",
                   {"--silent-after", "4"},
                   false,
                   "the loader fell silent with 508 of 5000 bytes of image 1 sent",
                   "0 of 1 image confirmed",
                   "The loader fell silent with 508 of 5000 bytes of image 1 sent: check the "
                   "loader file, the line speed and the cable.",
                   1},
        cause_case{"loader_escape",
                   {"--esc-at", "3"},
                   true,
                   "the loader aborted image 1 at packet 3",
                   "2 of 3 images confirmed",
                   "",
                   3},
        cause_case{"declined",
                   {"--decline"},
                   true,
                   "the loader declined",
                   "0 of 3 images confirmed",
                   "",
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// A log that cannot be opened for appending stops the run before the port is opened.
TEST_F(WholeRun, UnwritableLogIsACommandLineError) {
    test::write_file(dir_ / "image.raw", pattern_text(100, 1));
    const run_result r =
        run({"--idle", "1"}, {"-p", "loader.com", "-d", "image.raw", "--log", "no/such/dir/x"}, 30s,
            dir_);
    EXPECT_EQ(r.code, 2) << r.console;
    EXPECT_EQ(r.console,
              "Cannot open the run log no/such/dir/x for appending: No such file or directory.\n");
    EXPECT_TRUE(has(r.report, "\"end\": \"idle\"")) << "the board was left alone: " << r.report;
}

// A run log that cannot take the record. A programmed board whose record was not written is
// no success: the console says where and why in one line, the run exits 4 and its final event
// says so. A FIFO that no program reads is refused before the port is opened, and a log whose
// last line was cut short gets the record on a line of its own.
struct log_case {
    const char* name;
    int code;
    const char* reason; // the system's reason on the console; null where the record is written
};

void PrintTo(const log_case& c, std::ostream* os) {
    *os << c.name;
}

class LogFailure : public WholeRun, public ::testing::WithParamInterface<log_case> {};

TEST_P(LogFailure, IsSaidAndTheRunIsNoSuccess) {
    const log_case& c = GetParam();
    const std::string name = c.name;
    test::write_file(dir_ / "image.raw", pattern_text(500, 6));
    std::string log = path("runs.jsonl");
    const std::string torn = "{\"tool\":\"vantrel\",\"cut";
    const std::string near_limit(16384, '\n');
    int reader = -1;
    if (name == "dev_full") {
        log = "/dev/full";
    } else if (name == "fifo_reader_leaves" || name == "fifo_without_reader") {
        log = path("log.fifo");
        ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        if (name == "fifo_reader_leaves") {
            reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
    } else if (name == "file_size_limit") {
        // The shell's limit is counted in blocks of 512 or 1024 bytes: the log is at the
        // limit either way.
        test::write_file(log, near_limit);
        wrapper_ = {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\""};
    } else if (name == "torn_last_line") {
        test::write_file(log, torn);
    }
    const int events =
        open(path("events.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(events, 0);
    ASSERT_NO_FATAL_FAILURE(
        start({"--idle", "8"},
              {"-p", "loader.com", "-d", "image.raw", "--log", log, "--events", "3"}, events));
    close(events);
    if (reader >= 0) {
        wait_for_console("Power up");
        close(reader);
    }
    EXPECT_EQ(tool_->wait(60s), c.code);
    EXPECT_GE(board_->wait(60s), 0);
    const std::string console = test::read_file(path("console.txt"));
    const std::string report = test::read_file(path("report.json"));
    const std::string stream = test::read_file(path("events.txt"));
    if (name == "fifo_without_reader") {
        EXPECT_EQ(console, "Cannot open the run log " + log +
                               " for appending: it is a FIFO that no program reads.\n");
        EXPECT_TRUE(has(report, "\"end\": \"idle\"")) << "the board was left alone: " << report;
        return;
    }
    EXPECT_TRUE(has(console, "\nFlash programmed: 1 image, 500 bytes")) << console;
    EXPECT_TRUE(has(report, "\"final_speed\": 9600")) << report;
    if (c.reason == nullptr) {
        const std::string text = test::read_file(log);
        ASSERT_EQ(text.substr(0, torn.size() + 1), torn + "\n") << text;
        auto record = nlohmann::json::parse(text.substr(torn.size() + 1), nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << text;
        EXPECT_EQ(record["outcome"].get<std::string>(), "programmed");
        EXPECT_TRUE(has(stream, "\"event\":\"done\"")) << stream;
        return;
    }
    EXPECT_TRUE(
        has(console, "\nThe run record was not written to " + log + ": " + c.reason + ".\n"))
        << console;
    EXPECT_TRUE(has(stream, "\"event\":\"failed\",\"exit_code\":4,\"reason\":\"programmed, "
                            "but the run record was not written (" +
                                std::string(c.reason) + ")\""))
        << stream;
    if (name == "file_size_limit") {
        EXPECT_EQ(test::read_file(log), near_limit) << "nothing was added past the limit";
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, LogFailure,
                         ::testing::Values(log_case{"dev_full", 4, "No space left on device"},
                                           log_case{"fifo_reader_leaves", 4, "Broken pipe"},
                                           log_case{"file_size_limit", 4, "File too large"},
                                           log_case{"torn_last_line", 0, nullptr},
                                           log_case{"fifo_without_reader", 2, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a garbled line or a misbehaving loader can send: ESC c (a terminal reset), an OSC title
// sequence ended by BEL, SO (the line-drawing set) and the one-byte CSI 0x9B.
const std::string steering_text = "\x1b"
                                  "c\x1b]0;title\x07\x0e\x9b"
                                  "2J";
const std::string steering_hex = "1b631b5d303b7469746c65070e9b324a";

// The tool's standard output on a pseudo-terminal: the three echo paths (the monitor's greeting
// in the prompt wait, the loader's text before its ready byte in the control-byte wait, its last
// words in the drain after the transfer) show the steering bytes in the bracket form with a '.'
// in their place, and not one of them reaches the terminal raw.
TEST_F(WholeRun, EchoOnATerminalKeepsTheSteeringBytesAway) {
    test::write_file(dir_ / "image.raw", pattern_text(300, 3));
    const std::string link = path("orlik0");
    test::child board(ORLIK_SIM,
                      {"--link", link, "--flash", path("flash.bin"), "--idle", "5", "--timeout",
                       "90", "--monitor-text", steering_hex, "--loader-text", steering_hex},
                      path("board.txt"));
    ASSERT_TRUE(test::wait_for_path(link, 5s));
    test::pty_pair terminal;
    test::unique_fd slave(open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave);
    struct termios raw {};
    ASSERT_EQ(tcgetattr(slave.get(), &raw), 0);
    cfmakeraw(&raw); // the bytes as the tool wrote them, without the terminal's LF to CR LF
    ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &raw), 0);
    test::unique_fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t tool = test::spawn({VANTREL, "-c", link, "-p", "loader.com", "-d", "image.raw"},
                                   nothing.get(), slave.get(), slave.get(), dir_.c_str());
    ASSERT_GT(tool, 0);
    slave.reset();
    // The terminal is read while the tool runs, so that it never waits on a full terminal.
    std::string console;
    std::thread reader([&] { console = test::read_to_end(terminal.master(), 120s); });
    const test::exit_status status = test::reap(tool, 120s);
    reader.join();
    EXPECT_GE(board.wait(60s), 0);
    EXPECT_FALSE(status.timed_out);
    EXPECT_EQ(status.code, 0) << console;
    // The tool's own sequences are no byte of the board's: its progress tail (its text, CSI n D,
    // CSI K) and the colour of its lines. Without them, not one steering byte of the board's may
    // remain.
    const std::string board_text = test::without_terminal_additions(console);
    for (const char raw_byte : {'\x1b', '\x0e', '\x9b'}) {
        EXPECT_EQ(board_text.find(raw_byte), std::string::npos)
            << "a raw " << static_cast<int>(static_cast<unsigned char>(raw_byte)) << ": "
            << console;
    }
    EXPECT_TRUE(has(console, "[. 1b]\nc[. 1b]\n]0;title\x07[. 0e]\n[. 9b]\n2J")) << "prompt wait";
    EXPECT_TRUE(has(console, "c]0;title\x07[. 0e]\n[. 9b]\n2J")) << "control-byte wait";
    EXPECT_TRUE(has(console, "[. 1b]\nc[. 1b]\n]0;title[\x07 07]\n[. 0e]\n[. 9b]\n2J")) << "drain";
}

// Into a file every byte stays as it always has: the plain echo writes the bytes themselves.
TEST_F(WholeRun, EchoIntoAFileKeepsEveryByte) {
    test::write_file(dir_ / "image.raw", pattern_text(300, 3));
    const run_result r =
        flash_file("image.raw", {"--monitor-text", steering_hex, "--loader-text", steering_hex});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.console, steering_text)) << "prompt wait";
    EXPECT_TRUE(has(r.console, "c]0;title\x07\x0e\x9b"
                               "2J"))
        << "control-byte wait";
    EXPECT_TRUE(
        has(r.console, "[\x1b 1b]\nc[\x1b 1b]\n]0;title[\x07 07]\n[\x0e 0e]\n[\x9b 9b]\n2J"))
        << "drain";
}

} // namespace
