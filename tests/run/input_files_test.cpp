// The file checks' plan for the transfer, and what becomes of a data file that changes after it
// was checked: the bytes the board gets are the bytes checked, or the run fails.
#include "container/container_cases.h"
#include "processes.h"
#include "record/sha256.h"
#include "run/flash_handoff.h"
#include "run/input_files.h"
#include "scripted_board.h"
#include "scripted_link.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::scripted_board;
using test::scripted_link;

std::string sha256_of(const std::string& data) {
    digest::sha256 hash;
    hash.add(data.data(), data.size());
    return hash.hex_digest();
}

std::string text_of(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// What the plan must say of one image: its offset, and its bytes as the file holds them.
struct planned {
    std::uint32_t offset;
    std::string data;
};

struct plan_case {
    const char* name;
    const char* file_name; // ".bin": a container
    std::string content;
    std::uint32_t raw_offset; // -o
    std::vector<planned> images;
};

void PrintTo(const plan_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<plan_case> plan_cases() {
    using namespace container_test;
    const std::string raw = test::random_text(300, 5);
    const bytes first = pattern(200, 0x11), second = pattern(127, 0x22);
    const bytes two =
        records({rec(other_type, bytes(5, 9)), rec(record_image_start, {1, 2, 3}),
                 rec(record_flash_offset, {0, 0, 0x1C, 0}), rec(record_image_data, first),
                 rec(record_image_start, {}), rec(record_flash_offset, {0x10, 0, 0, 0}),
                 rec(record_image_data, second)});
    const bytes short_offset =
        records({rec(record_image_start, {1}), rec(record_flash_offset, {0x34, 0x12}),
                 rec(record_image_data, first)});
    return {
        {"raw_file_is_one_image_at_the_offset", "image.raw", raw, 0x1C0000, {{0x1C0000, raw}}},
        {"empty_raw_file", "empty.raw", "", 0x5000, {{0x5000, ""}}},
        {"container_images_in_file_order",
         "two.bin",
         text_of(two),
         0x5000,
         {{0x1C0000, text_of(first)}, {0x10, text_of(second)}}},
        {"short_offset_record_keeps_the_high_bytes_of_the_offset",
         "short.bin",
         text_of(short_offset),
         0xAABBCCDD,
         {{0xAABB1234, text_of(first)}}},
    };
}

class DataFilePlan : public ::testing::TestWithParam<plan_case> {
  protected:
    test::temp_folder folder_{"plan"};
};

TEST_P(DataFilePlan, SaysWhereEachImageIsAndWhatItHashesTo) {
    const plan_case& c = GetParam();
    const fs::path path = folder_.path() / c.file_name;
    test::write_file(path, c.content);
    scripted_link link;
    run::data_file data;
    ASSERT_TRUE(run::check_data_file(link.out, path.string().c_str(), c.raw_offset, data))
        << link.console;
    EXPECT_EQ(data.plan.data_path, path.string());
    ASSERT_EQ(data.plan.images.size(), c.images.size());
    for (std::size_t i = 0; i < c.images.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const flash::planned_image& image = data.plan.images[i];
        EXPECT_EQ(image.offset, c.images[i].offset);
        EXPECT_EQ(image.size, c.images[i].data.size());
        ASSERT_LE(image.data_at + image.size, c.content.size());
        EXPECT_EQ(c.content.substr(image.data_at, image.size), c.images[i].data);
        EXPECT_EQ(image.sha256, sha256_of(c.images[i].data));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DataFilePlan, ::testing::ValuesIn(plan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A data file gone by the time the loader is ready: nothing is sent, and the run says so with
// the data file's abort line.
TEST(DataFileGone, WhenTheLoaderIsReadyNothingIsSent) {
    scripted_link link;
    link.preload(test::answer({serial::ACK}));
    const flash::transfer_plan plan{"/nonexistent/bios.bin", {{0, 10, 0, ""}}, {}};
    const run::handoff_report report =
        run::run_flash_phase(link.line, plan, serial::no_silence_limit);
    EXPECT_EQ(report.outcome, run::handoff_outcome::ready);
    EXPECT_EQ(report.transfer.outcome, flash::transfer_outcome::data_file_unopened);
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(link.console, "Error opening file /nonexistent/bios.bin: process aborted\n");
}

// A whole run over the scripted board in which the data file is rewritten once it has been
// checked, when the loader asks for the first offset.
struct change_case {
    const char* name;
    std::string before;       // the data file as checked
    std::string after;        // the data file as the transfer finds it
    std::vector<int> packets; // the packets the board gets
    int exit_code;
    const char* failure; // the record's failure; null for none
    std::string sent;    // the image bytes in the packets sent
};

void PrintTo(const change_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<change_case> change_cases() {
    const std::string image = test::random_text(300, 2);
    std::string other = image;
    other[280] = static_cast<char>(other[280] ^ 0x5A);
    const char* changed = "the data file changed while it was sent";
    return {
        // Noticed when the last packet's bytes are read: that packet is not sent.
        {"same_size_other_bytes", image, other, {2}, 3, changed, other.substr(0, 254)},
        {"cut_short", image, image.substr(0, 100), {0}, 3, changed, ""},
        {"cut_short_after_one_packet",
         image,
         image.substr(0, 200),
         {1},
         3,
         changed,
         image.substr(0, 127)},
        // The checked bytes are still there: they are what is sent.
        {"grown", image, image + "more", {3}, 0, nullptr, image},
        {"unchanged", image, image, {3}, 0, nullptr, image},
    };
}

class ChangedDataFile : public ::testing::TestWithParam<change_case> {
  protected:
    test::temp_folder folder_{"changed"};
    const fs::path& dir_ = folder_.path();
};

TEST_P(ChangedDataFile, IsNeverTakenForTheCheckedOne) {
    const change_case& c = GetParam();
    test::write_file(dir_ / "loader.com", test::random_text(200, 1));
    const fs::path data = dir_ / "image.raw";
    test::write_file(data, c.before);
    scripted_board board(c.packets);
    board.steps[board.index_of("offset1")].second.then([&] { test::write_file(data, c.after); });
    scripted_link link;
    board.load(link, "", 0, true);
    const std::string log = (dir_ / "runs.jsonl").string();
    const std::vector<std::string> words = {
        "vantrel", "-c",          "/dev/scripted", "-p", (dir_ / "loader.com").string(),
        "-d",      data.string(), "--log",         log};

    EXPECT_EQ(test::run_words(words, link), c.exit_code) << link.console;
    const nlohmann::json record = nlohmann::json::parse(test::read_file(log));
    ASSERT_EQ(record["images"].size(), 1u) << record.dump();
    const nlohmann::json& image = record["images"][0];
    EXPECT_EQ(image["packets"], c.packets[0]);
    if (c.failure == nullptr) {
        EXPECT_TRUE(record["failure"].is_null()) << record.dump();
        EXPECT_EQ(image["result"], "complete");
    } else {
        EXPECT_EQ(record["failure"], c.failure);
        EXPECT_EQ(image["result"], "data-changed");
        EXPECT_NE(link.console.find("\nError: the data file changed while it was sent\n"),
                  std::string::npos)
            << link.console;
        EXPECT_NE(link.console.find("Flash NOT programmed completely: " + std::string(c.failure)),
                  std::string::npos)
            << link.console;
    }
    // The record's hash is of the bytes the board got.
    if (c.sent.empty()) {
        EXPECT_TRUE(image["sha256"].is_null()) << record.dump();
    } else {
        EXPECT_EQ(image["sha256"], sha256_of(c.sent));
    }
    // The loader is ended and the board is back at 9600 baud as after any failed transfer.
    EXPECT_EQ(link.state.baud_rate, 9600u);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedDataFile, ::testing::ValuesIn(change_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
