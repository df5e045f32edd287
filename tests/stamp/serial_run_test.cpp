// Whole runs with a serial-number ledger against simulated boards: many runs at once on one
// ledger, a run killed after taking its value, stamps that do not fit the data file, a list that
// runs out, a gang whose boards share a ledger, and orlik-image's check of the same stamp.
#include "processes.h"
#include "sim_board.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Where the data file is placed in flash, the same 0x1000 given to -o in words(); expect_stamped
// reads each board's flash from here.
constexpr std::uint32_t data_offset = 0x1000;
constexpr std::uint32_t stamp_at = 0x1100; // 256 bytes into the image
// The size SetUp gives data.img, so a board's flash must hold at least 0x1000 + 2000 = 6096 bytes
// before it can be compared.
constexpr std::size_t data_size = 2000;

// The text the SN%08u format is expected to produce, zero-padded to eight digits: 5000 gives
// SN00005000, which is ten bytes.
std::string serial_text(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "SN%08llu", static_cast<unsigned long long>(value));
    return text;
}

class SerialRun : public ::testing::Test {
  protected:
    // Each test gets a fresh loader and data file in its own folder, and data_ keeps the data
    // bytes to compare against every board's flash.
    void SetUp() override {
        test::write_file(dir_ / "loader.com", test::random_text(3000, 5));
        data_ = test::random_text(data_size, 9);
        test::write_file(dir_ / "data.img", data_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // vantrel's words for a raw data file at 0x1000 with its serial number at 0x1100.
    std::vector<std::string> words(const std::string& port,
                                   std::vector<std::string> serial = {}) const {
        // The fixed words end with the ledger pair, and the serial words are appended after them;
        // AStampOutsideTheImageIsRefusedBeforeThePort counts back from the end and depends on that
        // order.
        std::vector<std::string> w = {"-c",
                                      port,
                                      "-p",
                                      "loader.com",
                                      "-d",
                                      "data.img",
                                      "-o",
                                      "0x1000",
                                      "--log",
                                      "log.jsonl",
                                      "--serial-at",
                                      "0x1100",
                                      "--serial-ledger",
                                      "ledger.jsonl"};
        // An empty serial list means the default counter from 5000. A list that is given replaces
        // the default whole, so a test that leaves out --serial-start gets no start at all.
        if (serial.empty()) {
            serial = {"--serial-format", "SN%08u", "--serial-start", "5000"};
        }
        w.insert(w.end(), serial.begin(), serial.end());
        return w;
    }
    int run(const std::vector<std::string>& args, const std::string& console,
            std::chrono::seconds limit = 200s) {
        test::child tool(VANTREL, args, path(console), -1, dir_);
        return tool.wait(limit);
    }
    // Every line of the ledger, each of which must be one JSON object.
    std::vector<json> ledger() const {
        std::vector<json> lines;
        const std::string text = test::read_file(dir_ / "ledger.jsonl");
        // Only lines that end in a newline are parsed. Text after the last newline is left out
        // here and is caught by the torn-line check below.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            // The no-throw parse gives a discarded value for a bad line, so that line fails the
            // object check instead of throwing. It is still pushed, so the line counts stay in
            // step with the file.
            const json line = json::parse(text.substr(at, end - at), nullptr, false);
            EXPECT_TRUE(line.is_object()) << text.substr(at, end - at);
            lines.push_back(line);
        }
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line";
        return lines;
    }
    // Keeps the lines whose kind field equals kind. A line without the field reads as empty, so it
    // is never kept for a non-empty kind.
    static std::vector<json> of_kind(const std::vector<json>& lines, const char* kind) {
        std::vector<json> out;
        for (const json& line : lines) {
            if (line.value("kind", "") == kind) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The run records of the log, by port.
    std::map<std::string, json> records() const {
        std::map<std::string, json> out;
        const std::string text = test::read_file(dir_ / "log.jsonl");
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const json line = json::parse(text.substr(at, end - at), nullptr, false);
            EXPECT_TRUE(line.is_object());
            // A later record for the same port replaces an earlier one, so several runs on one
            // port leave only the last; AListThatRunsOut relies on this for its third run.
            out[line.value("port", "")] = line;
        }
        return out;
    }
    // The flash holds the data file with this value's text at 0x1100, and nothing else changed.
    void expect_stamped(const std::string& flash_path, std::uint64_t value) const {
        const std::string flash = test::read_file(flash_path);
        // Stops the check if the flash is shorter than 6096 bytes, so the substr below always has
        // the whole data range to read.
        ASSERT_GE(flash.size(), data_offset + data_size) << flash_path;
        std::string expected = data_;
        const std::string text = serial_text(value);
        // The stamp text overwrites its own length of data at 0x1100 - 0x1000 = 0x100 bytes in;
        // for 5000 that is the ten bytes of SN00005000.
        expected.replace(stamp_at - data_offset, text.size(), text);
        // The whole data range is compared at once, so any byte other than the stamp that differs
        // from the file fails the check.
        EXPECT_TRUE(flash.substr(data_offset, data_size) == expected)
            << flash_path << " does not hold the file with " << text;
    }

    test::temp_folder folder_{"serial"};
    // dir_ is declared after folder_ and binds to its path. Member order matters here: declared
    // the other way round, dir_ would bind before folder_ exists.
    const fs::path& dir_ = folder_.path();
    std::string data_;
};

// A line of boards in one simulator process: DIR/boards/board-K.
struct board_line {
    std::optional<test::child> sim;
    fs::path dir;
    // The simulator is held in an optional so that it can be built in the constructor body, after
    // dir has its value.
    board_line(const fs::path& folder, int count) : dir(folder / "boards") {
        sim.emplace(ORLIK_SIM,
                    std::vector<std::string>{"--boards", std::to_string(count), "--dir",
                                             dir.string(), "--idle", "20", "--timeout", "280"},
                    (folder / "boards.txt").string());
        // Boards are numbered from board-1 to board-count. Once the last board's path appears,
        // within 10 seconds, the whole line is taken as ready.
        EXPECT_TRUE(test::wait_for_path(dir / ("board-" + std::to_string(count)), 10s));
    }
    std::string link(int k) const { return (dir / ("board-" + std::to_string(k))).string(); }
    std::string flash(int k) const {
        return (dir / ("board-" + std::to_string(k) + ".flash")).string();
    }
};

TEST_F(SerialRun, SixteenRunsAtOnceTakeSixteenConsecutiveValues) {
    constexpr int boards = 16;
    board_line line(dir_, boards);
    // A deque keeps every child where it is as more are added, because emplace_back on a deque
    // never moves existing elements.
    std::deque<test::child> runs;
    // All sixteen runs start before any of them is waited for, so they take their values from the
    // one ledger at the same time.
    for (int k = 1; k <= boards; ++k) {
        runs.emplace_back(VANTREL, words(line.link(k)),
                          path("console-" + std::to_string(k) + ".txt"), -1, dir_);
    }
    for (int k = 1; k <= boards; ++k) {
        EXPECT_EQ(runs[k - 1].wait(280s), 0)
            << test::read_file(path("console-" + std::to_string(k) + ".txt"));
    }
    EXPECT_GE(line.sim->wait(60s), 0) << "the boards did not end";

    const std::vector<json> lines = ledger();
    const std::vector<json> taken = of_kind(lines, "taken");
    const std::vector<json> results = of_kind(lines, "result");
    ASSERT_EQ(taken.size(), 16U);
    ASSERT_EQ(results.size(), 16U);
    // Sixteen taken lines plus sixteen result lines; any other line in the ledger would break this
    // count.
    EXPECT_EQ(lines.size(), 32U);
    std::set<std::uint64_t> values;
    for (const json& t : taken) {
        values.insert(t["value"].get<std::uint64_t>());
        EXPECT_EQ(t["address"], stamp_at);
        EXPECT_TRUE(t["run_id"].is_string() && t["time"].is_string() && t["port"].is_string());
    }
    ASSERT_EQ(values.size(), 16U) << "a value was given twice";
    // Sixteen distinct values whose least is 5000 and whose greatest is 5015 leave no room for a
    // gap, so they are exactly 5000 to 5015.
    EXPECT_EQ(*values.begin(), 5000U);
    EXPECT_EQ(*values.rbegin(), 5015U);
    for (const json& r : results) {
        EXPECT_EQ(r["result"], "programmed");
    }
    const auto logged = records();
    for (int k = 1; k <= boards; ++k) {
        SCOPED_TRACE(line.link(k));
        // at throws if a board's port has no record, and that fails the test here.
        const json& record = logged.at(line.link(k));
        ASSERT_TRUE(record.contains("serial"));
        const std::uint64_t value = record["serial"]["value"];
        EXPECT_EQ(record["serial"]["address"], stamp_at);
        expect_stamped(line.flash(k), value);
        // The record's image hash is of the bytes sent: the file's own differ at the stamp.
        EXPECT_NE(record["images"][0]["sha256"], record["data"]["sha256"]);
    }
}

// A run stopped after taking its value: SIGTERM lets it write its result (spoiled), SIGKILL
// leaves the value taken without one; either way the next run takes the next value.
TEST_F(SerialRun, ARunStoppedAfterTakingItsValueNeverGivesItAgain) {
    const std::pair<int, const char*> stops[] = {{SIGTERM, "interrupted by signal 15"},
                                                 {SIGKILL, nullptr}};
    // Carries the ledger's length from the first stop to the second and then to the good run,
    // since all of them append to the one ledger.
    std::size_t lines_before = 0;
    for (const auto& [signal_number, reason] : stops) {
        SCOPED_TRACE(signal_number);
        test::sim_board mute(dir_, "mute", std::vector<std::string>{"--no-prompt"}, "100");
        {
            // The child lives in its own block, so it is destroyed before its board is stopped.
            test::child tool(VANTREL, words(mute.link), path("stopped.txt"), -1, dir_);
            const auto until = std::chrono::steady_clock::now() + 60s;
            // Polls the console every 20 ms until Power up appears, giving up after 60 seconds.
            // The signal is sent in either case, and the ledger checks below show whether a value
            // was taken.
            while (test::read_file(path("stopped.txt")).find("Power up") == std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            kill(tool.pid(), signal_number);
            // The expected status is 128 plus the signal number: 143 for SIGTERM and 137 for
            // SIGKILL.
            EXPECT_EQ(tool.wait(30s), 128 + signal_number);
        }
        mute.stop();
        const std::vector<json> lines = ledger();
        // SIGKILL adds one line (taken only); SIGTERM adds two (taken, then its spoiled result).
        ASSERT_EQ(lines.size(), lines_before + (reason != nullptr ? 2 : 1));
        EXPECT_EQ(lines[lines_before]["kind"], "taken");
        // The first stop takes 5000 and the second takes 5001, because the second run finds the
        // first one's taken line already in the ledger.
        EXPECT_EQ(lines[lines_before]["value"], 5000 + (lines_before > 0 ? 1 : 0));
        if (reason != nullptr) {
            EXPECT_EQ(lines[lines_before + 1]["result"], "spoiled");
            EXPECT_EQ(lines[lines_before + 1]["reason"], reason);
        }
        lines_before = lines.size();
    }

    test::sim_board good(dir_, "good", {});
    EXPECT_EQ(run(words(good.link), "good.txt"), 0) << test::read_file(path("good.txt"));
    good.end();
    const std::vector<json> lines = ledger();
    ASSERT_EQ(lines.size(), lines_before + 2);
    // The two stops took 5000 and 5001, so the good run must take 5002, even though neither
    // stopped run programmed a board.
    EXPECT_EQ(lines[lines_before]["value"], 5002) << "a stopped run's value was given again";
    EXPECT_EQ(lines[lines_before + 1]["result"], "programmed");
    expect_stamped(good.flash, 5002);
}

// A stamp that is not wholly inside one image is refused before the port is opened (a port that
// does not exist would fail its open with exit code 1), and no value is taken.
TEST_F(SerialRun, AStampOutsideTheImageIsRefusedBeforeThePort) {
    struct refused {
        const char* at;
        const char* format;
        const char* line;
    };
    // The image runs from 0x1000 for 2000 bytes, so its last byte is 0x17CF. Ten bytes at 0x17CC
    // run past that to 0x17D5, and two bytes at 0x17CF run to 0x17D0. 0x17D0 itself lies past the
    // image, just as 0x0FFF lies before it.
    const refused cases[] = {
        {"0x17CC", "SN%08u",
         "The stamp of 10 bytes at 0x17CC runs past the end of image 1 (0x1000, "
         "2000 bytes).\n"},
        {"0x17CF", "u16le", "The stamp of 2 bytes at 0x17CF runs past the end of image 1"},
        {"0x0FFF", "u16le", "The stamp at 0xFFF is in no image of the data file.\n"},
        {"0x17D0", "u32be", "The stamp at 0x17D0 is in no image of the data file.\n"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<std::string> w =
            words(path("no-such-port"), {"--serial-format", c.format, "--serial-start", "1"});
        // Counting back from the end: 1, --serial-start, the format, --serial-format,
        // ledger.jsonl, --serial-ledger, and 0x1100 seventh. This only holds for a serial list of
        // exactly four words.
        w[w.size() - 7] = c.at; // the --serial-at value
        EXPECT_EQ(run(w, "refused.txt"), 2);
        const std::string console = test::read_file(path("refused.txt"));
        EXPECT_NE(console.find(c.line), std::string::npos) << console;
        EXPECT_EQ(console.find("Busy"), std::string::npos) << console;
        // The ledger is checked in every case, so a refusal that took a value is caught in the
        // very case that took it.
        EXPECT_TRUE(ledger().empty()) << "a refused stamp took a value";
    }
}

// Every run that takes a value and then fails spoils it, and the next one takes the list's next
// line; a list used up is refused before the port.
TEST_F(SerialRun, AListThatRunsOut) {
    // The file has a CRLF ending and a blank line. The expected values carry no carriage return,
    // and the second value comes from the file's third line.
    test::write_file(dir_ / "macs.txt", "00:11:22:33:44:01\r\n\n00:11:22:33:44:02\n");
    // The format ends in a backslash followed by 0, which the format reads as a zero byte after
    // the text, as in the ORL-%06u render case with the same ending.
    const std::vector<std::string> serial = {"--serial-format", "MAC=%s\\0",     "--serial-list",
                                             "macs.txt",        "--serial-warn", "5"};
    for (const char* expected : {"00:11:22:33:44:01", "00:11:22:33:44:02"}) {
        // Each run takes a list value and then fails to open the port with exit code 1, which
        // spoils that value.
        EXPECT_EQ(run(words(path("no-such-port"), serial), "list.txt"), 1);
        const std::string console = test::read_file(path("list.txt"));
        EXPECT_NE(console.find(std::string("Serial number ") + expected), std::string::npos)
            << console;
        EXPECT_NE(console.find("Warning: only "), std::string::npos) << console;
    }
    // With both list values taken, the third run is refused before the port with exit code 2 and
    // takes nothing.
    EXPECT_EQ(run(words(path("no-such-port"), serial), "list.txt"), 2);
    EXPECT_NE(test::read_file(path("list.txt"))
                  .find("The serial list macs.txt has no value left (2 taken).\n"),
              std::string::npos)
        << test::read_file(path("list.txt"));
    const std::vector<json> lines = ledger();
    // Two taken lines and two spoiled lines; the refused run added none.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0]["value"], "00:11:22:33:44:01");
    EXPECT_EQ(lines[0]["bytes"], "4d41433d30303a31313a32323a33333a34343a303100");
    EXPECT_EQ(lines[1]["result"], "spoiled");
    EXPECT_EQ(lines[1]["reason"], "the port could not be opened");
    EXPECT_EQ(lines[2]["list_line"], 2);
    const auto logged = records();
    // The record kept for this port is the third run's, the last one written, so it carries the
    // refusal without its full stop and newline.
    EXPECT_EQ(logged.at(path("no-such-port"))["failure"],
              "The serial list macs.txt has no value left (2 taken)");
}

TEST_F(SerialRun, AnEmptyLedgerNeedsAStartAndABadLedgerIsRefused) {
    // Giving serial words replaces the default start, so this run has a format but no
    // --serial-start, and there is no ledger file yet.
    EXPECT_EQ(run(words(path("no-such-port"), {"--serial-format", "u32le"}), "empty.txt"), 2);
    EXPECT_NE(test::read_file(path("empty.txt"))
                  .find("The serial ledger ledger.jsonl has no value taken yet: give the first "
                        "with --serial-start.\n"),
              std::string::npos);
    test::write_file(dir_ / "ledger.jsonl", "{\"kind\":\"taken\",\"number\":7,\"list_line\":null,"
                                            "\"value\":7}\nnot a ledger line\n");
    // This run carries the default --serial-start 5000, and the bad ledger is refused all the
    // same.
    EXPECT_EQ(run(words(path("no-such-port")), "bad.txt"), 2);
    EXPECT_NE(test::read_file(path("bad.txt"))
                  .find("The serial ledger ledger.jsonl cannot be used: line 2 is not a ledger "
                        "line.\n"),
              std::string::npos)
        << test::read_file(path("bad.txt"));
}

TEST_F(SerialRun, AGangOfFourSharesOneLedger) {
    board_line line(dir_, 4);
    // The port names go last, one per board. The gang runs all four boards with one ledger and one
    // start value.
    std::vector<std::string> args = {"-p",
                                     "loader.com",
                                     "-d",
                                     "data.img",
                                     "-o",
                                     "0x1000",
                                     "--log",
                                     "log.jsonl",
                                     "--console-dir",
                                     path("consoles"),
                                     "--serial-at",
                                     "0x1100",
                                     "--serial-format",
                                     "SN%08u",
                                     "--serial-ledger",
                                     "ledger.jsonl",
                                     "--serial-start",
                                     "100"};
    for (int k = 1; k <= 4; ++k) {
        args.push_back(line.link(k));
    }
    test::child gang(ORLIK_GANG, args, path("gang.txt"), -1, dir_);
    EXPECT_EQ(gang.wait(280s), 0) << test::read_file(path("gang.txt"));
    EXPECT_GE(line.sim->wait(60s), 0);
    const std::string output = test::read_file(path("gang.txt"));
    const auto logged = records();
    std::set<std::uint64_t> values;
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(line.link(k));
        const json& record = logged.at(line.link(k));
        ASSERT_TRUE(record.contains("serial")) << record.dump();
        const std::uint64_t value = record["serial"]["value"];
        values.insert(value);
        expect_stamped(line.flash(k), value);
        EXPECT_NE(output.find("serial " + std::to_string(value)), std::string::npos) << output;
    }
    // Four boards given one start of 100 take 100 to 103, each value once, in whatever order the
    // boards reach the ledger.
    EXPECT_EQ(values, (std::set<std::uint64_t>{100, 101, 102, 103}));
    EXPECT_EQ(of_kind(ledger(), "result").size(), 4U);
}

// orlik-image says where a stamp lands, and refuses what vantrel refuses with its line.
TEST_F(SerialRun, OrlikImageChecksTheSameStamp) {
    // Two raw images: 300 bytes at 0x1000 (last byte 0x112B) and 200 bytes at 0x8000 (last byte
    // 0x80C7).
    test::write_file(dir_ / "a.raw", std::string(300, 'a'));
    test::write_file(dir_ / "b.raw", std::string(200, 'b'));
    test::child pack(
        ORLIK_IMAGE,
        {"pack", "-o", path("two.bin"), "0x1000:" + path("a.raw"), "0x8000:" + path("b.raw")},
        path("pack.txt"));
    ASSERT_EQ(pack.wait(30s), 0) << test::read_file(path("pack.txt"));
    const auto image = [&](const std::string& at, const std::string& format) {
        test::child tool(ORLIK_IMAGE,
                         {"stamp", path("two.bin"), "--serial-at", at, "--serial-format", format,
                          "--serial-start", "7"},
                         path("stamp.txt"));
        return tool.wait(30s);
    };
    // 0x8010 is 0x10 into the second image, and the value 7 in u32be gives the bytes 00 00 00 07.
    EXPECT_EQ(image("0x8010", "u32be"), 0);
    EXPECT_NE(test::read_file(path("stamp.txt"))
                  .find("at 0x00008010: image 2 (flash offset 0x00008000, 200 bytes), offset "
                        "0x10 within it"),
              std::string::npos)
        << test::read_file(path("stamp.txt"));
    EXPECT_NE(test::read_file(path("stamp.txt")).find("4 bytes 00000007"), std::string::npos);
    for (const auto& [at, format] : std::vector<std::pair<std::string, std::string>>{
             {"0x112A", "SN%08u"}, {"0x2000", "u16le"}, {"0x8000", "%q"}}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(image(at, format), 2);
        const std::string said = test::read_file(path("stamp.txt"));
        test::child tool(VANTREL,
                         {"-c", path("no-such-port"), "-p", "loader.com", "-d", "two.bin",
                          "--serial-at", at, "--serial-format", format, "--serial-ledger",
                          "ledger.jsonl", "--serial-start", "7"},
                         path("vantrel.txt"), -1, dir_);
        // vantrel is given the same file and stamp words and must refuse before the port with exit
        // code 2, as orlik-image did.
        EXPECT_EQ(tool.wait(30s), 2);
        // The same line, after the tool's own name where a line carries it.
        std::string line = said.substr(said.find(':') == 11 ? 12 : 0);
        EXPECT_NE(test::read_file(path("vantrel.txt")).find(line), std::string::npos)
            << said << "\n"
            << test::read_file(path("vantrel.txt"));
    }
}

} // namespace
