// Ctrl-C and SIGTERM in every phase of a scripted run: the exact bytes the board gets after the
// signal (the final ESC wherever the loader may be running, then the closing speed command),
// the speed the port ends at, the exit code and the run record. A signal that comes once every
// image is confirmed (during the closing steps, at the final key wait) ends the run as a key
// would: the flash is programmed.
#include "container/container_writer.h"
#include "processes.h"
#include "run/main_sequence.h"
#include "scripted_board.h"
#include "scripted_link.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test::scripted_board;

namespace fs = std::filesystem;
using test::answer;
using test::answer_text;
using test::bytes;
using test::reply;
using test::scripted_link;

constexpr std::uint8_t EOT = 0x04, ENQ = 0x05, ACK = 0x06, ESC = 0x1B;

const std::string closing = "speed   96  0  \n\r\n\r";

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

bytes text_bytes(const std::string& text) {
    return bytes(text.begin(), text.end());
}

struct interrupt_case {
    const char* name;
    bool container;
    const char* step;         // the write with which the signal comes
    bool answered;            // the board still answers that write
    std::vector<bytes> after; // the writes after it
    bool programmed = false;  // every image was confirmed before the signal: exit 0
};

void PrintTo(const interrupt_case& c, std::ostream* os) {
    *os << c.name;
}

// The files of a scripted run, in a folder of their own: a loader, a raw image of one packet's
// worth and more, and a container of two images.
struct run_files {
    run_files() {
        test::write_file(dir / "loader.com", test::random_text(200, 1));
        test::write_file(dir / "image.raw", test::random_text(300, 2));
        using namespace container_test;
        const bytes two =
            records({rec(0x01, {1}), rec(0xFE, {0, 0, 1, 0}), rec(0xFF, bytes(200, 0x11)),
                     rec(0x01, {1}), rec(0xFE, {0, 0, 2, 0}), rec(0xFF, bytes(100, 0x22))});
        test::write_file(dir / "bios.bin", std::string(two.begin(), two.end()));
    }
    test::temp_folder folder{"interrupt"};
    const fs::path& dir = folder.path();
};

class InterruptedPhase : public ::testing::TestWithParam<std::tuple<interrupt_case, int>> {
  protected:
    const run_files files_;
    const fs::path& dir_ = files_.dir;
};

TEST_P(InterruptedPhase, EndsTheLoaderAndReturnsTheBoardTo9600) {
    const auto& [c, signal_number] = GetParam();
    scripted_board board(c.container ? std::vector<int>{2, 1} : std::vector<int>{3});
    scripted_link link;
    board.load(link, c.step, signal_number, c.answered);
    const std::string loader = (dir_ / "loader.com").string();
    const std::string data = (dir_ / (c.container ? "bios.bin" : "image.raw")).string();
    const std::string log = (dir_ / "runs.jsonl").string();
    std::vector<std::string> words = {"vantrel", "-c", "/dev/scripted", "-p", loader,
                                      "-d",      data, "--log",         log};

    const int code = c.programmed ? 0 : 128 + signal_number;
    EXPECT_EQ(test::run_words(words, link), code) << link.console;
    const bool at_key_wait = std::string(c.step) == "key_wait";
    const std::size_t at = at_key_wait ? link.writes.size() - 1 : board.index_of(c.step);
    ASSERT_GT(link.writes.size(), at) << link.console;
    const std::vector<bytes> after(link.writes.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                   link.writes.end());
    EXPECT_EQ(after, c.after) << link.console;
    EXPECT_EQ(link.state.baud_rate, 9600u);
    EXPECT_EQ(link.key_waits, at_key_wait ? 1 : 0);
    auto record = nlohmann::json::parse(test::read_file(log), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << test::read_file(log);
    EXPECT_EQ(record["exit_code"].get<double>(), code);
    if (c.programmed) {
        EXPECT_EQ(record["outcome"].get<std::string>(), "programmed");
        EXPECT_TRUE(record["failure"].is_null());
        EXPECT_TRUE(has(link.console, "\nFlash programmed: ")) << link.console;
        EXPECT_FALSE(has(link.console, "Interrupted")) << link.console;
    } else {
        EXPECT_EQ(record["outcome"].get<std::string>(), "interrupted");
        EXPECT_EQ(record["failure"].get<std::string>(),
                  "interrupted by signal " + std::to_string(signal_number));
    }
}

const bytes esc = {ESC};

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptedPhase,
    ::testing::Combine(
        ::testing::Values(
            interrupt_case{"reset_prompt", false, "reset", false, {text_bytes("\n\r")}},
            interrupt_case{"monitor", false, "dls", false, {text_bytes(closing)}},
            interrupt_case{"ymodem", false, "block1", true, {text_bytes(closing)}},
            interrupt_case{"before_the_ready_byte", false, "g", false, {esc, text_bytes(closing)}},
            interrupt_case{"offset_request", false, "offset1", true, {esc, text_bytes(closing)}},
            interrupt_case{"packets", false, "packet1.2", true, {esc, text_bytes(closing)}},
            interrupt_case{"end_marker", false, "end1", false, {esc, text_bytes(closing)}},
            interrupt_case{
                "last_end_marker_confirmed", false, "end1", true, {esc, text_bytes(closing)}, true},
            interrupt_case{
                "final_escape", false, "final_escape", true, {text_bytes(closing)}, true},
            interrupt_case{"closing_command", false, "closing", true, {}, true},
            interrupt_case{"final_key_wait", false, "key_wait", true, {}, true},
            interrupt_case{"final_key_wait_of_a_container", true, "key_wait", true, {}, true},
            interrupt_case{"between_images", true, "end1", true, {esc, text_bytes(closing)}},
            interrupt_case{"next_image", true, "next1", true, {esc, text_bytes(closing)}},
            interrupt_case{"second_image", true, "packet2.1", true, {esc, text_bytes(closing)}}),
        ::testing::Values(SIGINT, SIGTERM)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == SIGINT ? "_sigint" : "_sigterm");
    });

// The same script without a signal runs to its end: the steps above are the steps of a run.
TEST(ScriptedRun, WholeRunWithoutSignal) {
    const run_files files;
    const fs::path& dir = files.dir;
    scripted_board board({3});
    scripted_link link;
    board.load(link, "", 0, true);
    std::vector<std::string> words = {"vantrel",
                                      "-c",
                                      "/dev/scripted",
                                      "-p",
                                      (dir / "loader.com").string(),
                                      "-d",
                                      (dir / "image.raw").string()};
    EXPECT_EQ(test::run_words(words, link), 0) << link.console;
    EXPECT_EQ(link.writes.size(), board.steps.size());
    EXPECT_EQ(link.writes.back(), text_bytes(closing));
    EXPECT_EQ(link.writes[board.index_of("final_escape")], esc);
    EXPECT_EQ(link.writes[board.index_of("block0")][3 + 0], 'l') << "block 0 names loader.com";
    EXPECT_EQ(link.state.baud_rate, 9600u);
}

// The closing line of an interrupted run says whether the flash was touched: before the loader
// asked for an image it was given none. The record holds only the images the loader asked for.
struct touched_case {
    const char* name;
    const char* step; // the write with which the signal comes
    bool answered;    // the board still answers that write
    const char* line;
    std::size_t record_images;
};

void PrintTo(const touched_case& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedLine : public ::testing::TestWithParam<touched_case> {};

TEST_P(InterruptedLine, SaysWhetherTheFlashWasTouched) {
    const auto& c = GetParam();
    const run_files files;
    const fs::path& dir = files.dir;
    scripted_board board({3});
    scripted_link link;
    board.load(link, c.step, SIGINT, c.answered);
    std::vector<std::string> words = {"vantrel",
                                      "-c",
                                      "/dev/scripted",
                                      "-p",
                                      (dir / "loader.com").string(),
                                      "-d",
                                      (dir / "image.raw").string(),
                                      "--log",
                                      (dir / "runs.jsonl").string()};
    test::run_words(words, link);

    EXPECT_NE(link.console.find(c.line), std::string::npos) << link.console;
    EXPECT_EQ(test::count_of(link.console, "\nInterrupted"), 1) << link.console;
    auto record = nlohmann::json::parse(test::read_file(dir / "runs.jsonl"), nullptr, false);
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["images"].size(), c.record_images);
}

const char* const untouched = "\nInterrupted before the flash was touched.\n";
const char* const incomplete = "\nInterrupted: the flash is incomplete.\n";

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptedLine,
    ::testing::Values(touched_case{"monitor", "dls", false, untouched, 0},
                      touched_case{"loader_upload", "block1", true, untouched, 0},
                      touched_case{"loader_started", "g", false, untouched, 0},
                      touched_case{"offset_request", "offset1", true, incomplete, 1},
                      touched_case{"packets", "packet1.2", true, incomplete, 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
