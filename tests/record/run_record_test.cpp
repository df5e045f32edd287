// The run record's members that tie a run to its place and its bytes, over the kinds of run a
// production line sees: programmed (with an operator who takes their time at the final key
// wait), declined by the loader, refused for a file, interrupted, and run by a gang with its
// batch and label. Each row checks the members' types and values against what the test knows
// itself: its own host name, the tags it gave, each image's bytes and the data file's count.
#include "record/sha256.h"
#include "whole_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using test::WholeRun;
using namespace std::chrono_literals;

std::string sha256_of(const std::string& bytes) {
    digest::sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.hex_digest();
}

std::string own_host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// What the test does while the run goes.
enum class act {
    none,     // the run ends by itself (its key wait, if any, takes the end of its input)
    slow_key, // the key comes well after "Press any key..." shows
    signal,   // Ctrl-C in the middle of the transfer
};

struct record_case {
    const char* name;
    std::string loader;             // the -p file ("loader.com" is there)
    std::string data;               // the -d file: "bios.bin" (three images), "image.raw"
    std::vector<std::string> board; // the simulated board's options
    std::vector<std::string> words; // the tool's options besides -c, -p, -d and --log
    act what;
    int code;
    std::optional<double> images_in_file; // none: null
    bool key_wait;                        // the run ends at a key wait: key_wait_s is a number
    std::string tags;                     // the tags object as the line holds it
    std::string batch;                    // "" for null
    std::string label;
    std::size_t record_images; // the images the loader asked for
};

void PrintTo(const record_case& c, std::ostream* os) {
    *os << c.name;
}

class RunRecordMembers : public WholeRun, public ::testing::WithParamInterface<record_case> {};

TEST_P(RunRecordMembers, TieTheRunToItsPlaceAndItsBytes) {
    const record_case& c = GetParam();
    // The container's images at their offsets, and the raw image at -o 0x10000.
    const std::vector<std::pair<std::uint32_t, std::string>> images = {
        {0x10000, pattern_text(1000, 1)},
        {0x20000, pattern_text(127 * 16, 2)},
        {0x30000, pattern_text(300, 3)}};
    test::write_file(dir_ / "bios.bin", test::three_image_container(images));
    const std::string raw = pattern_text(c.what == act::signal ? 300000 : 5000, 4);
    test::write_file(dir_ / "image.raw", raw);
    std::map<double, std::string> bytes_at = {{0x10000, raw}};
    if (c.data == "bios.bin") {
        bytes_at.clear();
        for (const auto& [offset, data] : images) {
            bytes_at[offset] = data;
        }
    }

    // The slow key: the tool's input is a FIFO that the test writes its key into.
    const std::string keys = path("keys");
    int key_writer = -1;
    if (c.what == act::slow_key) {
        ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
        key_writer = open(keys.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(key_writer, 0);
        wrapper_ = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <'" + keys + "'"};
    }
    std::vector<std::string> tool = {"-p", c.loader,  "-d",    c.data,
                                     "-o", "0x10000", "--log", "runs.jsonl"};
    tool.insert(tool.end(), c.words.begin(), c.words.end());
    std::vector<std::string> board = {"--idle", "5"};
    board.insert(board.end(), c.board.begin(), c.board.end());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start(board, tool));
    constexpr auto operator_time = 1500ms;
    if (c.what == act::slow_key) {
        wait_for_console("Press any key...");
        std::this_thread::sleep_for(operator_time);
        ASSERT_EQ(write(key_writer, "k", 1), 1);
    } else if (c.what == act::signal) {
        wait_for_console("Kb of 292Kb");
        kill(tool_->pid(), SIGINT);
    }
    EXPECT_EQ(tool_->wait(60s), c.code) << test::read_file(path("console.txt"));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    board_->wait(60s);
    if (key_writer >= 0) {
        close(key_writer);
    }

    const std::string line = test::read_file(path("runs.jsonl"));
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    nlohmann::json& r = parsed;

    // The run's length and the operator's time, apart.
    ASSERT_TRUE(r["duration_s"].is_number()) << line;
    EXPECT_GE(r["duration_s"].get<double>(), 0);
    if (c.key_wait) {
        ASSERT_TRUE(r["key_wait_s"].is_number()) << line;
        EXPECT_LE(r["duration_s"].get<double>() + r["key_wait_s"].get<double>(), wall + 0.002)
            << line;
    } else {
        EXPECT_TRUE(r["key_wait_s"].is_null()) << line;
    }
    if (c.what == act::slow_key) {
        // The key came at least operator_time after the wait showed: that time is the
        // operator's, not the run's.
        const double slow = std::chrono::duration<double>(operator_time).count();
        EXPECT_GE(r["key_wait_s"].get<double>(), slow - 0.5) << line;
        EXPECT_LE(r["duration_s"].get<double>(), wall - (slow - 0.5)) << line;
    }

    EXPECT_TRUE(r["host"].is_string()) << line;
    EXPECT_EQ(r["host"].get<std::string>(), own_host_name());
    // The tags keep the order given: the line's own text, not a reader's sorted map.
    EXPECT_TRUE(has(line, ",\"tags\":" + c.tags + ",")) << line;
    EXPECT_TRUE(r["tags"].is_object()) << line;
    for (const auto& [member, expected] : {std::pair{"batch", c.batch}, {"label", c.label}}) {
        if (expected.empty()) {
            EXPECT_TRUE(r[member].is_null()) << member << ": " << line;
        } else {
            EXPECT_EQ(r[member].get<std::string>(), expected) << member << ": " << line;
        }
    }

    if (c.images_in_file) {
        ASSERT_TRUE(r["images_in_file"].is_number()) << line;
        EXPECT_EQ(r["images_in_file"].get<double>(), *c.images_in_file);
    } else {
        EXPECT_TRUE(r["images_in_file"].is_null()) << line;
    }

    ASSERT_EQ(r["images"].size(), c.record_images) << line;
    // Each image's hash is of the image bytes that went into its packets: the whole image (for
    // a container, its slice) when it went through, the bytes up to the last packet when not.
    for (nlohmann::json& image : r["images"]) {
        const auto found = bytes_at.find(image["offset"].get<double>());
        ASSERT_NE(found, bytes_at.end()) << line;
        const auto sent = std::min<std::size_t>(
            found->second.size(), static_cast<std::size_t>(image["packets"].get<double>()) * 127);
        if (image["packets"].get<double>() == 0) {
            EXPECT_TRUE(image["sha256"].is_null()) << line;
        } else {
            EXPECT_EQ(image["sha256"].get<std::string>(), sha256_of(found->second.substr(0, sent)))
                << line;
        }
        if (image["result"].get<std::string>() == "complete") {
            EXPECT_EQ(image["sha256"].get<std::string>(), sha256_of(found->second)) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunRecordMembers,
    ::testing::Values(
        // a later tag of the same key takes the earlier one's place; the rest keep their order
        record_case{"programmed_with_a_slow_key",
                    "loader.com",
                    "bios.bin",
                    {},
                    {"--tag", "station=3", "--tag=operator=Ann \"A\" Lee", "--tag", "lot=L-7",
                     "--tag", "station=4", "--tag", "work.order="},
                    act::slow_key,
                    0,
                    3,
                    true,
                    R"({"station":"4","operator":"Ann \"A\" Lee","lot":"L-7","work.order":""})",
                    "",
                    "",
                    3},
        record_case{"declined",
                    "loader.com",
                    "bios.bin",
                    {"--decline"},
                    {"--tag", "lot=L-7"},
                    act::none,
                    3,
                    3,
                    true,
                    R"({"lot":"L-7"})",
                    "",
                    "",
                    0},
        record_case{"refused_data_file",
                    "loader.com",
                    "nothere.raw",
                    {},
                    {},
                    act::none,
                    2,
                    std::nullopt,
                    false,
                    "{}",
                    "",
                    "",
                    0},
        // the loader is refused before the data file is read
        record_case{"refused_loader",
                    "noloader.com",
                    "bios.bin",
                    {},
                    {"--tag", "station=9"},
                    act::none,
                    2,
                    std::nullopt,
                    false,
                    R"({"station":"9"})",
                    "",
                    "",
                    0},
        record_case{"interrupted",
                    "loader.com",
                    "image.raw",
                    {},
                    {},
                    act::signal,
                    128 + SIGINT,
                    1,
                    false,
                    "{}",
                    "",
                    "",
                    1},
        // as orlik-gang starts each of its runs
        record_case{"gang_run",
                    "loader.com",
                    "image.raw",
                    {},
                    {"--batch", "20240501T123456Z-812", "--label",
                     "usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0", "--tag", "station=3"},
                    act::none,
                    0,
                    1,
                    true,
                    R"({"station":"3"})",
                    "20240501T123456Z-812",
                    "usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0",
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
