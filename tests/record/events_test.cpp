// The events stream of whole runs (vantrel --events FD) against the simulated board: every line
// checked against the stream's schema and order, the final event on every way out, the console
// the same with and without the stream, and a reader that goes away early.
#include "processes.h"
#include "sim_board.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string sample_dir = SAMPLE_DIR;

using test::sim_board;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    EXPECT_EQ(at, text.size()) << "the stream ends within a line";
    return lines;
}

enum class kind { count, text, flag, text_or_null, object };

// Each event's fields beyond v, t and event, and its place in the run: the phases come in this
// order; the events of the images (rank 9) repeat per image; the final event is last.
struct event_kind {
    int rank;
    std::map<std::string, kind> fields;
};

const std::map<std::string, event_kind> events = {
    {"start",
     {0,
      {{"tool", kind::text},
       {"port", kind::text},
       {"baud", kind::count},
       {"pid", kind::count},
       {"host", kind::text},
       {"batch", kind::text_or_null},
       {"label", kind::text_or_null},
       {"tags", kind::object}}}},
    {"files_checked", {1, {{"images", kind::count}, {"bytes", kind::count}}}},
    {"port_open", {2, {}}},
    {"waiting_prompt", {3, {}}},
    {"monitor", {4, {}}},
    {"loader_upload", {5, {{"bytes", kind::count}}}},
    {"loader_block", {6, {{"blocks", kind::count}, {"total", kind::count}}}},
    {"speed", {7, {{"baud", kind::count}}}},
    {"loader_ready", {8, {}}},
    {"image",
     {9,
      {{"image", kind::count},
       {"images", kind::count},
       {"offset", kind::count},
       {"size", kind::count}}}},
    {"erase", {9, {{"image", kind::count}, {"erases", kind::count}}}},
    {"progress", {9, {{"image", kind::count}, {"bytes", kind::count}, {"size", kind::count}}}},
    {"end_marker", {9, {{"image", kind::count}, {"acknowledged", kind::flag}}}},
    {"done",
     {10,
      {{"exit_code", kind::count},
       {"images_complete", kind::count},
       {"images", kind::count},
       {"bytes", kind::count},
       {"resends", kind::count}}}},
    {"failed",
     {10,
      {{"exit_code", kind::count},
       {"reason", kind::text},
       {"images_complete", kind::count},
       {"images", kind::count},
       {"bytes", kind::count},
       {"resends", kind::count}}}},
};

bool is_count(const nlohmann::json& v) {
    return v.is_number() && v.get<double>() >= 0 &&
           v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>()));
}

std::uint64_t count(const nlohmann::json& v) {
    return v.get<std::uint64_t>();
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Every line begins {"v":1,"t":SECONDS.MMM,"event":"name" and goes on with ',' or '}'.
bool begins_as_every_line(const std::string& line) {
    const std::string start = R"({"v":1,"t":)";
    if (line.rfind(start, 0) != 0) {
        return false;
    }
    std::size_t at = start.size();
    const std::size_t whole = at;
    while (at < line.size() && digit(line[at])) {
        ++at;
    }
    if (at == whole || at + 4 > line.size() || line[at] != '.' || !digit(line[at + 1]) ||
        !digit(line[at + 2]) || !digit(line[at + 3])) {
        return false;
    }
    at += 4;
    const std::string event = R"(,"event":")";
    if (line.compare(at, event.size(), event) != 0) {
        return false;
    }
    at += event.size();
    const std::size_t name = at;
    while (at < line.size() && ((line[at] >= 'a' && line[at] <= 'z') || line[at] == '_')) {
        ++at;
    }
    return at > name && at + 1 < line.size() && line[at] == '"' &&
           (line[at + 1] == ',' || line[at + 1] == '}');
}

// The run's times ("12.3 s") as "# s", and the per-image lines' rates ("10.7 KiB/s") as
// "# KiB/s": the only text two runs' consoles may differ in.
std::string mask_seconds(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && digit(text[j])) {
            ++j;
        }
        const bool whole = j > i && (i == 0 || !digit(text[i - 1]));
        const auto word = [&](std::size_t k) {
            return k < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[k])) != 0 || text[k] == '_');
        };
        // The decimals after the point: one for a run's time, two for a short image's.
        std::size_t past = j + 1;
        while (j < text.size() && text[j] == '.' && past < text.size() && digit(text[past])) {
            ++past;
        }
        const bool decimals = whole && j < text.size() && text[j] == '.' && past > j + 1;
        if (decimals && text.compare(past, 2, " s") == 0 && !word(past + 2)) {
            out += "# s";
            i = past + 2;
        } else if (decimals && text.compare(past, 6, " KiB/s") == 0) {
            out += "# KiB/s";
            i = past + 6;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// Checks the stream against its schema and order and that it ends with the final event of
// exit_code; returns the events, parsed, for the test's own checks.
std::vector<nlohmann::json> check_stream(const std::string& text, int exit_code) {
    std::vector<nlohmann::json> parsed;
    double last_t = 0;
    int last_rank = -1;
    std::uint64_t image = 0, images = 0, size = 0, bytes = 0;
    bool image_open = false; // an image began and its end marker has not gone
    std::optional<std::uint64_t> last_block;
    for (const auto& line : lines_of(text)) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(begins_as_every_line(line)) << "the line does not begin as every line does";
        auto e = nlohmann::json::parse(line, nullptr, false);
        if (!e.is_object()) {
            ADD_FAILURE() << "not a JSON object";
            continue;
        }
        parsed.push_back(e);
        EXPECT_EQ(e["v"].get<double>(), 1);
        EXPECT_GE(e["t"].get<double>(), last_t) << "time went back";
        last_t = e["t"].get<double>();
        const std::string name = e["event"].get<std::string>();
        const auto known = events.find(name);
        if (known == events.end()) {
            ADD_FAILURE() << "unknown event " << name;
            continue;
        }
        EXPECT_EQ(e.size(), known->second.fields.size() + 3) << "fields not in the list";
        for (const auto& [field, type] : known->second.fields) {
            const nlohmann::json& v = e[field];
            EXPECT_TRUE(type == kind::count          ? is_count(v)
                        : type == kind::text         ? v.is_string()
                        : type == kind::object       ? v.is_object()
                        : type == kind::text_or_null ? v.is_string() || v.is_null()
                                                     : v.is_boolean())
                << "field " << field;
        }
        EXPECT_LT(last_rank, 10) << "an event after the final event";
        EXPECT_GE(known->second.rank, last_rank) << name << " out of order";
        last_rank = known->second.rank;
        if (name == "files_checked") {
            images = count(e["images"]);
        } else if (name == "loader_block") {
            const std::uint64_t block = count(e["blocks"]);
            EXPECT_LE(block, count(e["total"]));
            EXPECT_GT(block, last_block.value_or(0));
            last_block = block;
        } else if (name == "image") {
            EXPECT_FALSE(image_open) << "an image began before the last one ended";
            EXPECT_EQ(count(e["image"]), ++image);
            EXPECT_EQ(count(e["images"]), images);
            size = count(e["size"]);
            bytes = 0;
            image_open = true;
        } else if (name == "erase" || name == "progress" || name == "end_marker") {
            EXPECT_TRUE(image_open) << name << " outside an image";
            EXPECT_EQ(count(e["image"]), image);
        }
        if (name == "progress") {
            EXPECT_EQ(count(e["size"]), size);
            EXPECT_GE(count(e["bytes"]), bytes) << "progress went back";
            bytes = count(e["bytes"]);
            EXPECT_LE(bytes, size);
        } else if (name == "end_marker") {
            EXPECT_EQ(bytes, size) << "the image ended without its last progress";
            image_open = false;
        } else if (name == "done" || name == "failed") {
            EXPECT_EQ(name, exit_code == 0 ? "done" : "failed");
            EXPECT_EQ(count(e["exit_code"]), static_cast<std::uint64_t>(exit_code));
            EXPECT_LE(count(e["images_complete"]), count(e["images"]));
        }
    }
    EXPECT_EQ(last_rank, 10) << "the stream has no final event";
    return parsed;
}

std::vector<std::string> names(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (out.empty() || out.back() != e.at("event").get<std::string>()) {
            out.push_back(e.at("event").get<std::string>());
        }
    }
    return out;
}

class EventsRun : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"loadbios.com", "bios.bin"}) {
            fs::copy_file(fs::path(sample_dir) / name, dir_ / name);
        }
        // A container that ends within its first image.
        test::write_file(dir_ / "cut.bin",
                         test::read_file(fs::path(sample_dir) / "bios.bin").substr(0, 100));
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The tool from the test's folder, its events in events_file (none when empty).
    int run_tool(const std::vector<std::string>& args, const std::string& console,
                 const std::string& events_file) {
        int fd = -1;
        if (!events_file.empty()) {
            fd = open(path(events_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        std::optional<test::child> tool;
        tool.emplace(VANTREL, args, path(console), fd, dir_);
        if (fd >= 0) {
            close(fd);
        }
        return tool->wait(120s);
    }

    test::temp_folder folder_{"events"};
    const fs::path& dir_ = folder_.path();
};

// The sample container of three images: the whole stream, and the console the same as that of a
// run without the stream (both runs at once, each against its own board).
TEST_F(EventsRun, AWholeRunTellsEveryPhaseInOrder) {
    sim_board with(dir_, "with", {});
    sim_board without(dir_, "without", {});
    int with_code = -1;
    std::thread other([&] {
        with_code = run_tool({"-c", with.link, "-p", "loadbios.com", "-d", "bios.bin", "--events",
                              "3", "--tag", "station=3", "--tag", "lot=L-7", "--batch", "b1"},
                             "with.txt", "events.txt");
    });
    const int without_code =
        run_tool({"-c", without.link, "-p", "loadbios.com", "-d", "bios.bin"}, "without.txt", "");
    other.join();
    with.end();
    without.end();
    ASSERT_EQ(with_code, 0) << test::read_file(path("with.txt"));
    EXPECT_EQ(without_code, 0);
    const std::string expected = test::read_file(fs::path(sample_dir) / "expected-flash.bin");
    EXPECT_TRUE(test::read_file(with.flash) == expected) << "the flash differs from the sample";

    auto stream = check_stream(test::read_file(path("events.txt")), 0);
    EXPECT_EQ(names(stream),
              (std::vector<std::string>{
                  "start",         "files_checked", "port_open",  "waiting_prompt", "monitor",
                  "loader_upload", "loader_block",  "speed",      "loader_ready",   "image",
                  "erase",         "progress",      "end_marker", "image",          "erase",
                  "progress",      "end_marker",    "image",      "erase",          "progress",
                  "end_marker",    "done"}));
    ASSERT_FALSE(stream.empty());
    auto& start = stream.front();
    EXPECT_EQ(start["port"].get<std::string>(), with.link);
    EXPECT_EQ(start["baud"].get<double>(), 115200);
    EXPECT_EQ(start["tool"].get<std::string>().rfind("vantrel ", 0), 0U);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(start["host"].get<std::string>(), host);
    EXPECT_EQ(start["batch"].get<std::string>(), "b1");
    EXPECT_TRUE(start["label"].is_null());
    EXPECT_EQ(start["tags"]["station"].get<std::string>(), "3");
    EXPECT_EQ(start["tags"]["lot"].get<std::string>(), "L-7");
    EXPECT_EQ(stream[1]["images"].get<double>(), 3);
    EXPECT_EQ(stream[1]["bytes"].get<double>(), 74028);
    std::uint64_t image_bytes = 0;
    for (auto& e : stream) {
        if (e["event"].get<std::string>() == "image") {
            image_bytes += count(e["size"]);
        } else if (e["event"].get<std::string>() == "loader_upload") {
            EXPECT_EQ(e["bytes"].get<double>(), 4096);
        } else if (e["event"].get<std::string>() == "end_marker") {
            EXPECT_TRUE(e["acknowledged"].get<bool>());
        }
    }
    EXPECT_EQ(image_bytes, 74028U);
    auto& done = stream.back();
    EXPECT_EQ(done["images_complete"].get<double>(), 3);
    EXPECT_EQ(done["images"].get<double>(), 3);
    EXPECT_EQ(done["bytes"].get<double>(), 74028);

    // Only the run's times and the boards' port names may differ between the two consoles.
    std::string without_console = test::read_file(path("without.txt"));
    ASSERT_NE(without_console.find(without.link), std::string::npos) << without_console;
    without_console.replace(without_console.find(without.link), without.link.size(), with.link);
    EXPECT_EQ(mask_seconds(test::read_file(path("with.txt"))), mask_seconds(without_console));
}

struct failing_case {
    const char* name;
    std::vector<std::string> board; // the board's faults
    bool board_present;             // else the port does not exist
    std::string data;
    int code;
    std::string reason; // how the reason begins; empty: any
};

// Runs that fail end with the final event of their exit code, each at its own step.
TEST_F(EventsRun, AFailedRunEndsWithItsFinalEvent) {
    const std::vector<failing_case> cases = {
        {"declined loader", {"--decline"}, true, "bios.bin", 3, ""},
        {"refused data file", {}, false, "cut.bin", 2, "cut.bin is cut short: "},
        {"missing data file",
         {},
         false,
         "nothing.bin",
         2,
         "nothing.bin: No such file or directory."},
        {"missing port", {}, false, "bios.bin", 1, "the port could not be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<sim_board> board;
        std::string port = path("none.port");
        if (c.board_present) {
            board.emplace(dir_, "board", c.board);
            port = board->link;
        }
        const int code = run_tool({"-c", port, "-p", "loadbios.com", "-d", c.data, "--events", "3"},
                                  "console.txt", "events.txt");
        EXPECT_EQ(code, c.code) << test::read_file(path("console.txt"));
        auto stream = check_stream(test::read_file(path("events.txt")), c.code);
        ASSERT_FALSE(stream.empty());
        auto& last = stream.back();
        EXPECT_EQ(last["event"].get<std::string>(), "failed");
        EXPECT_FALSE(last["reason"].get<std::string>().empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(last["reason"].get<std::string>().substr(0, c.reason.size()), c.reason);
        }
        EXPECT_EQ(last["images_complete"].get<double>(), 0);
        // A refused data file has no images to count.
        EXPECT_EQ(last["images"].get<double>(), c.code == 2 ? 0 : 3);
        EXPECT_EQ(last["bytes"].get<double>(), 0);
        if (board) {
            board->end();
        }
        if (c.code == 2) {
            // Nothing went to the board.
            EXPECT_EQ(names(stream), (std::vector<std::string>{"start", "failed"}));
        }
    }
}

// A run log that cannot be opened ends the run after its command line was read: the stream still
// gets its final event.
TEST_F(EventsRun, ARunLogThatCannotBeOpenedEndsTheStream) {
    const int code = run_tool({"-c", path("none.port"), "-p", "loadbios.com", "-d", "bios.bin",
                               "--log", path("no/such/folder/log.json"), "--events", "3"},
                              "console.txt", "events.txt");
    EXPECT_EQ(code, 2);
    auto stream = check_stream(test::read_file(path("events.txt")), 2);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.back()["event"].get<std::string>(), "failed");
    EXPECT_EQ(stream.back()["reason"].get<std::string>(), "the run log cannot be opened");
    EXPECT_EQ(names(stream), (std::vector<std::string>{"start", "failed"}));
}

TEST_F(EventsRun, ADescriptorThatIsNotOpenIsACommandLineError) {
    ASSERT_EQ(fcntl(77, F_GETFD), -1) << "descriptor 77 is open in the test";
    const int code = run_tool(
        {"-c", path("none.port"), "-p", "loadbios.com", "-d", "bios.bin", "--events", "77"},
        "console.txt", "");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(test::read_file(path("console.txt")), "The events descriptor 77 is not open.\n");
}

// A watcher that reads the first line and goes away: the run goes on to the end.
TEST_F(EventsRun, AReaderThatGoesAwayDoesNotStopTheFlash) {
    sim_board board(dir_, "board", {});
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    test::child tool(VANTREL,
                     {"-c", board.link, "-p", "loadbios.com", "-d", "bios.bin", "--events", "3"},
                     path("console.txt"), ends[1], dir_);
    close(ends[1]);
    std::string first;
    char c = 0;
    while (first.find('\n') == std::string::npos && read(ends[0], &c, 1) == 1) {
        first += c;
    }
    close(ends[0]);
    EXPECT_EQ(first.find(R"({"v":1,"t":)"), 0U) << first;
    EXPECT_NE(first.find(R"("event":"start")"), std::string::npos) << first;
    const int code = tool.wait(120s);
    board.end();
    EXPECT_EQ(code, 0) << test::read_file(path("console.txt"));
    EXPECT_TRUE(test::read_file(board.flash) ==
                test::read_file(fs::path(sample_dir) / "expected-flash.bin"))
        << "the flash differs from the sample";
}

// A watcher that stays but stops reading: once its pipe is full the run leaves lines out
// instead of waiting for room, and flashes to the end; what the pipe holds is whole lines.
TEST_F(EventsRun, AReaderThatStopsReadingDoesNotStallTheFlash) {
    sim_board board(dir_, "board", {});
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The smallest pipe the system makes: it is full after a few dozen lines.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    test::child tool(VANTREL,
                     {"-c", board.link, "-p", "loadbios.com", "-d", "bios.bin", "--events", "3"},
                     path("console.txt"), ends[1], dir_);
    close(ends[1]);
    const int code = tool.wait(120s);
    board.end();
    EXPECT_EQ(code, 0) << test::read_file(path("console.txt"));
    EXPECT_TRUE(test::read_file(board.flash) ==
                test::read_file(fs::path(sample_dir) / "expected-flash.bin"))
        << "the flash differs from the sample";
    std::string held;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        held.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), '\n') << "a line was cut";
    std::istringstream lines(held);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
}

} // namespace
