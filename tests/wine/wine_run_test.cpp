// vantrel.exe under Wine against the simulated board on Linux: the exit codes, the console and
// the simulated flash, compared byte for byte, as the Linux tool gives them. The cases run
// through run-under-wine.sh, which maps COM1 to the fixed path VANTREL_WINE_PORT.
#include "processes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test::random_text;
using namespace std::chrono_literals;

struct run_result {
    int code = -1;
    std::string console; // with the C runtime's CR LF turned back into LF
    std::string flash;
    std::chrono::steady_clock::duration took{}; // of the tool alone
};

// On a Windows console the C runtime writes "\n" as CR LF; the Linux tool writes LF.
std::string linux_line_ends(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

class WineRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* port = std::getenv("VANTREL_WINE_PORT");
        ASSERT_NE(port, nullptr) << "run these cases through run-under-wine.sh";
        port_ = port;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name(); // "ExitsAsOnLinux/declined" for a case of a table
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ =
            fs::temp_directory_path() / ("vantrel-wine-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        test::write_file(dir_ / "loader.com", random_text(1000, 11));
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // front: a Windows program that starts vantrel.exe itself, with its own arguments first.
    int tool(const std::vector<std::string>& tool_args, std::string& console,
             std::chrono::seconds limit, const std::vector<std::string>& front = {}) {
        std::vector<std::string> args = front;
        args.push_back(VANTREL_EXE);
        std::string program = WINE;
        if (split_stderr_) {
            // Standard error apart from the console's bytes, through a shell.
            args.insert(args.begin(), {"-c", "exec \"$@\" 2>stderr.txt", "sh", WINE});
            program = "/bin/sh";
        }
        args.insert(args.end(), tool_args.begin(), tool_args.end());
        // In the test's folder: file names as an operator gives them.
        test::child vantrel(program, args, path("console.txt"), -1, dir_);
        const int code = vantrel.wait(limit);
        console = linux_line_ends(test::read_file(path("console.txt")));
        return code;
    }

    // Starts the board on the path COM1 stands for, runs vantrel.exe against it, and collects
    // the console and the flash the board left.
    run_result run(const std::vector<std::string>& board_args,
                   const std::vector<std::string>& tool_args, std::chrono::seconds limit = 120s,
                   const std::vector<std::string>& front = {}) {
        std::vector<std::string> args = {
            "--link", port_, "--flash",   path("flash.bin"),
            "--idle", "8",   "--timeout", std::to_string(limit.count() + 30)};
        args.insert(args.end(), board_args.begin(), board_args.end());
        test::child board(ORLIK_SIM, args, path("board.txt"));
        EXPECT_TRUE(test::wait_for_path(port_, 5s)) << "the simulated board did not start";
        run_result r;
        const auto began = std::chrono::steady_clock::now();
        r.code = tool(tool_args, r.console, limit, front);
        r.took = std::chrono::steady_clock::now() - began;
        EXPECT_GE(board.wait(60s), 0) << "the simulated board did not end";
        r.flash = test::read_file(path("flash.bin"));
        return r;
    }

    // Runs a Windows program of Wine's own (reg) in the case's prefix; its exit code, its output
    // in out.
    int wine_program(const std::vector<std::string>& args, std::string* out = nullptr) {
        test::child program(WINE, args, path("wine-program.txt"), -1, dir_);
        const int code = program.wait(60s);
        if (out != nullptr) {
            *out = test::read_file(path("wine-program.txt"));
        }
        return code;
    }

    static bool has(const std::string& text, const std::string& piece) {
        return text.find(piece) != std::string::npos;
    }

    std::string port_;
    fs::path dir_;
    bool split_stderr_ = false; // the tool's standard error to stderr.txt
};

// A raw image of every byte value through COM1 at 115200 baud: no byte lost to flow control.
TEST_F(WineRun, RawImageFlashesByteForByte) {
    const std::string image = test::every_byte_image(20000);
    test::write_file(dir_ / "image.raw", image);
    const run_result r =
        run({}, {"-c", "1", "-p", "loader.com", "-d", "image.raw", "-o", "0x1C0000", "-b", "115"});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.console, "Serial port COM1 successfully reconfigured.\n")) << r.console;
    EXPECT_TRUE(has(r.console, ":speed 115 0\r\n")) << r.console;
    EXPECT_TRUE(has(r.console, "\nFlash programmed: 1 image, 20000 bytes in ")) << r.console;
    EXPECT_TRUE(has(r.console, "\nPress any key...")) << r.console;
    ASSERT_GE(r.flash.size(), 0x1C0000u + image.size());
    EXPECT_TRUE(r.flash.substr(0x1C0000, image.size()) == image)
        << "the simulated flash differs from the image";
    EXPECT_EQ(r.flash.find_first_not_of('\xFF'), 0x1C0000u) << "bytes written outside the image";
}

// The sample container of three images, its port named in the \\.\ form, at 57600 baud.
TEST_F(WineRun, ContainerFlashesByteForByte) {
    fs::copy_file(fs::path(SAMPLE_DIR) / "bios.bin", dir_ / "bios.bin");
    const run_result r =
        run({}, {"-c", "\\\\.\\COM1", "-p", "loader.com", "-d", "bios.bin", "-b", "56"});
    EXPECT_EQ(r.code, 0) << r.console;
    EXPECT_TRUE(has(r.console, "\nFlash programmed: 3 images, 74028 bytes in ")) << r.console;
    EXPECT_TRUE(r.flash == test::read_file(fs::path(SAMPLE_DIR) / "expected-flash.bin"))
        << "the simulated flash differs from the images";
}

struct fault_case {
    const char* name;
    std::vector<std::string> board;
    int code;
    std::vector<std::string> console; // in this order
};

class WineFault : public WineRun, public ::testing::WithParamInterface<fault_case> {};

const std::string incomplete = "Flash NOT programmed completely: ";

TEST_P(WineFault, ExitsAsOnLinux) {
    const fault_case& c = GetParam();
    const std::string image = random_text(70000, 3);
    test::write_file(dir_ / "image.raw", image);
    const run_result r = run(c.board, {"-c", "COM1", "-p", "loader.com", "-d", "image.raw"});
    EXPECT_EQ(r.code, c.code) << r.console;
    std::size_t at = 0;
    for (const std::string& piece : c.console) {
        const std::size_t found = r.console.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\n"
                                            << r.console;
        at = found == std::string::npos ? at : found + piece.size();
    }
    if (r.code == 0) {
        EXPECT_TRUE(r.flash.substr(0, image.size()) == image) << "exit 0 with a flash that differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WineFault,
    ::testing::Values(
        fault_case{"naked_packets",
                   {"--nak-packets", "0.1", "--seed", "3"},
                   0,
                   {"/", "\nFlash programmed: 1 image, 70000 bytes in "}},
        fault_case{
            "failed_erase",
            {"--fail-erase", "1"},
            3,
            {"Erase block  - ok\n", "Erase block ", " - err\n", "speed   96  0  ", incomplete}},
        fault_case{"declined", {"--decline"}, 3, {"g 2000:0", incomplete + "the loader declined"}},
        // The vanishing terminal behind COM1, as Wine sees an adapter pulled out.
        fault_case{
            "vanished_port",
            {"--vanish-at", "packet:5"},
            3,
            {"*****", "\nThe serial port COM1 went away (", "): the flash is incomplete.\n"}},
        // The board keeps its line open until the tool has given up on the prompt.
        fault_case{"silent_board",
                   {"--no-prompt", "--idle", "60"},
                   1,
                   {"Power up the target with the A23 jumper installed now\n",
                    "Timeout waiting for target reset string. Please try again\nCheck that the A23 "
                    "jumper is installed, the board has power, the cable is connected and -c names "
                    "its port (vantrel -l lists the ports).\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader of the events that stops reading (events_hold.exe, on a 512-byte pipe) never stalls
// the flash: the run takes about as long as without a reader, the flash is whole, and what the
// reader gets is whole JSON lines. A reader that reads again at the run's end gets the final
// line; one that never does lets the run end within the final line's bound.
TEST_F(WineRun, EventsReaderThatStopsDoesNotStallTheFlash) {
    const std::string image = random_text(60000, 5);
    test::write_file(dir_ / "image.raw", image);
    const std::vector<std::string> tool_args = {"-c",         "COM1", "-p",
                                                "loader.com", "-d",   "image.raw"};
    const run_result alone = run({}, tool_args);
    ASSERT_EQ(alone.code, 0) << alone.console;
    const auto bound = alone.took * 3 / 2 + 10s;

    struct hold_case {
        const char* mode;
        bool final_line; // the reader reads again in time for the run's final line
    };
    for (const hold_case& c : {hold_case{"resume", true}, hold_case{"never", false}}) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args = tool_args;
        args.insert(args.end(), {"--events", "3"});
        const run_result r = run(
            {}, args, 120s, {EVENTS_HOLD, "events.txt", c.mode, "console.txt", "Press any key..."});
        EXPECT_EQ(r.code, 0) << r.console;
        EXPECT_TRUE(r.flash.substr(0, image.size()) == image) << "the flash differs";
        EXPECT_LT(r.took, bound) << "the reader held up the run: "
                                 << std::chrono::duration<double>(r.took).count() << " s against "
                                 << std::chrono::duration<double>(alone.took).count() << " s";
        const std::string events = test::read_file(path("events.txt"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), '\n') << "the stream ends within a line";
        std::vector<std::string> names;
        std::size_t at = 0;
        for (std::size_t end; (end = events.find('\n', at)) != std::string::npos; at = end + 1) {
            const auto line = nlohmann::json::parse(events.substr(at, end - at), nullptr, false);
            ASSERT_FALSE(line.is_discarded())
                << "not a whole JSON line: " << events.substr(at, end - at);
            names.push_back(line["event"].get<std::string>());
        }
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(names.front(), "start");
        EXPECT_EQ(names.back() == "done", c.final_line) << events;
    }
}

// The latency timer of an FTDI adapter, from a registry entry made by the case: above 2 ms a hint
// once on standard error (the console's own bytes unchanged), the value in the run record, and
// --set-latency setting it to 1 ms; for a port behind no FTDI adapter, one line and exit 1.
TEST_F(WineRun, FtdiLatencyHintAndSetting) {
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\"
                            "VID_0403+PID_6001+A1B2C3D4A\\0000\\Device Parameters";
    const std::string full_key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\"
                                 "VID_0403+PID_6001+A1B2C3D4A\\0000\\Device Parameters";
    // The entry goes with the case, whatever its end.
    struct at_end {
        std::function<void()> step;
        ~at_end() { step(); }
    } removal{[this] {
        wine_program({"reg", "delete",
                      "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+A1B2C3D4A",
                      "/f"});
    }};
    // Wine's reg.exe has been seen to fail once on a loaded machine, right after a run: each
    // value is tried up to three times, and what reg.exe said is shown if it never takes.
    const auto add_value = [&](const std::string& name, const std::string& type,
                               const std::string& data) {
        std::string said;
        int code = -1;
        for (int attempt = 0; attempt < 3 && code != 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 500));
            code =
                wine_program({"reg", "add", key, "/v", name, "/t", type, "/d", data, "/f"}, &said);
        }
        return ::testing::AssertionResult(code == 0)
               << "reg add " << name << " " << data << ": exit " << code << ": " << said;
    };
    const auto set_entry = [&](const std::string& latency) {
        ASSERT_TRUE(add_value("PortName", "REG_SZ", "COM1"));
        ASSERT_TRUE(add_value("LatencyTimer", "REG_DWORD", latency));
    };
    test::write_file(dir_ / "image.raw", random_text(3000, 8));
    // A whole run with its standard error apart: the console's bytes, the hint, the record.
    struct split_run {
        int code;
        std::string out;
        std::string err;
        nlohmann::json record;
    };
    const auto flash = [&](const std::string& latency) {
        set_entry(latency);
        fs::remove(dir_ / "runs.jsonl");
        split_stderr_ = true;
        const run_result r =
            run({}, {"-c", "COM1", "-p", "loader.com", "-d", "image.raw", "--log", "runs.jsonl"});
        split_stderr_ = false;
        split_run s{r.code, r.console, linux_line_ends(test::read_file(path("stderr.txt"))),
                    nlohmann::json::parse(test::read_file(path("runs.jsonl")), nullptr, false)};
        // The run's own times and rates are the only bytes that may differ between two runs.
        s.out = std::regex_replace(s.out, std::regex("[0-9]+\\.[0-9]+ s"), "T s");
        s.out = std::regex_replace(s.out, std::regex("[0-9.]+ [KMG]?i?B/s"), "R/s");
        return s;
    };
    const split_run slow = flash("16");
    ASSERT_EQ(slow.code, 0) << slow.out << slow.err;
    EXPECT_EQ(slow.err, "COM1: the FTDI adapter holds received bytes for 16 ms (its latency "
                        "timer);\nthe flash may take up to 2.5 times as long as at 1 ms. To set 1 "
                        "ms, set the\nregistry value LatencyTimer (REG_DWORD) to 1 under the "
                        "key\n" +
                            full_key +
                            "\n(vantrel --set-latency -c COM1 does it from an administrator "
                            "prompt),\nthen unplug the adapter and plug it in again.\n");
    ASSERT_FALSE(slow.record.is_discarded());
    EXPECT_EQ(slow.record["latency_timer_ms"].get<double>(), 16);
    for (const char* quick : {"1", "2"}) {
        SCOPED_TRACE(quick);
        const split_run r = flash(quick);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "") << "no hint at " << quick << " ms";
        EXPECT_EQ(r.out, slow.out) << "the console's bytes differ with the hint";
        ASSERT_FALSE(r.record.is_discarded());
        EXPECT_EQ(r.record["latency_timer_ms"].get<double>(), std::stod(quick));
    }

    set_entry("16");
    std::string console;
    // --set-latency: the value set to 1, and the operator told to replug.
    EXPECT_EQ(tool({"--set-latency", "-c", "COM1"}, console, 60s), 0) << console;
    EXPECT_TRUE(has(console, "The latency timer of COM1 is set to 1 ms:\n" + full_key +
                                 "\\LatencyTimer\nUnplug the adapter and plug it in again"))
        << console;
    std::string query;
    EXPECT_EQ(wine_program({"reg", "query", key, "/v", "LatencyTimer"}, &query), 0);
    EXPECT_TRUE(has(query, "0x1")) << query;

    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string line;
    };
    for (const refusal& c : std::vector<refusal>{
             {{"--set-latency"}, 2, "vantrel: --set-latency needs -c PORT\n"},
             {{"--set-latency", "-c", "COM1", "-d", "image.raw"},
              2,
              "vantrel: --set-latency flashes nothing: leave out -p and -d\n"},
             {{"--set-latency", "-c", "COM7"},
              1,
              "vantrel: COM7 is not behind an FTDI adapter that this system knows: no latency "
              "timer to set.\n"}}) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(tool(c.args, console, 60s), c.code) << console;
        EXPECT_TRUE(has(console, c.line)) << console;
    }
}

// Runs that end before the line: the help, the version, the port list, a bad command line, a
// port that is not there.
TEST_F(WineRun, ExitCodesWithoutABoard) {
    struct exit_case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> console;
    };
    const std::vector<exit_case> cases = {
        {{"-h"}, 0, {"\t-c\tSerial port number\n", "Example: vantrel -c4 -p loadbios.com"}},
        {{"-b", "9600"}, 2, {"\nerror baud rate.\n\n"}},
        {{"--version"}, 0, {"vantrel "}},
        {{"--anything"},
         2,
         {"vantrel: unknown option --anything (vantrel --help lists the options)\n"}},
        // The ports the registry maps: COM1, which the Wine prefix points at the board's path.
        {{"-l"}, 0, {"COM1"}},
        {{"--list"}, 0, {"COM1"}},
        // The missing port's hint lists the ports from the registry: COM1, which the Wine prefix
        // maps.
        // The files are checked before the port is opened: the case names usable ones.
        {{"-c", "COM200", "-p", "loader.com", "-d", "loader.com"},
         1,
         {"Cannot open COM200: ", "(error 2).\nSerial ports here: COM1",
          "(vantrel -l tells more).\nBusy COM200.\n", "press any key..."}},
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::string console;
        EXPECT_EQ(tool(c.args, console, 60s), c.code) << console;
        for (const std::string& piece : c.console) {
            EXPECT_TRUE(has(console, piece)) << "missing: " << piece << "\n" << console;
        }
    }
}

// The run record under Windows: one line, valid JSON, with the loader's SHA-256, also for a run
// whose port cannot be opened.
TEST_F(WineRun, LogRecordsARunWithoutItsPort) {
    std::string console;
    EXPECT_EQ(tool({"-c", "COM200", "-p", "loader.com", "-d", "loader.com", "--log", "runs.jsonl"},
                   console, 60s),
              1)
        << console;
    const std::string log = test::read_file(path("runs.jsonl"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line, ending in LF: " << log;
    auto record = nlohmann::json::parse(log, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << log;
    EXPECT_EQ(record["port"].get<std::string>(), "COM200");
    EXPECT_EQ(record["outcome"].get<std::string>(), "no-board");
    EXPECT_EQ(record["exit_code"].get<double>(), 1);
    EXPECT_EQ(record["loader"]["size"].get<double>(), 1000);
    EXPECT_EQ(record["loader"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["loader"]["sha256"].get<std::string>(),
              record["data"]["sha256"].get<std::string>());
}

} // namespace
