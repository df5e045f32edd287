// orlik-gang.exe under Wine against two simulated boards on Linux, behind COM5 and COM6 (which
// run-under-wine.sh maps to VANTREL_WINE_PORT5 and VANTREL_WINE_PORT6): the flash compared byte
// for byte, the summary and the exit code as the Linux gang gives them, a failing board, Ctrl-C
// while both boards take packets, and the watch mode with a port that comes into the system's
// list and leaves it again.
#include "case_name.h"
#include "gang_output.h"
#include "processes.h"
#include "sim_board.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sim_board;
using test::summary_row;

const fs::path sample_dir = SAMPLE_DIR;

// The registry's list of COM ports, where Wine puts the ports it maps: COM6 is Serial5.
constexpr const char* serialcomm = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* com6_entry = "\\Device\\Serial5";

// On Windows the C runtime writes "\n" as CR LF; the Linux gang writes LF.
std::string linux_line_ends(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

class WineGang : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"VANTREL_WINE_PORT5", "VANTREL_WINE_PORT6"}) {
            const char* port = std::getenv(name);
            ASSERT_NE(port, nullptr) << "run these cases through run-under-wine.sh";
            ports_.emplace_back(port);
        }
        for (const char* name : {"loadbios.com", "bios.bin"}) {
            fs::copy_file(sample_dir / name, dir_ / name);
        }
    }

    // A simulated board on the path that COMn stands for (its flash, report and output beside
    // it, made afresh for each case).
    sim_board& board(std::size_t which, const std::vector<std::string>& faults = {}) {
        const fs::path link = ports_[which];
        for (const char* end : {".flash", ".report.json", ".sim.txt"}) {
            fs::remove(link.string() + end);
        }
        return boards_.emplace_back(link.parent_path(), link.filename().string(), faults);
    }

    void start_gang(const std::vector<std::string>& args) {
        std::vector<std::string> words = {ORLIK_GANG_EXE, "-p", "loadbios.com", "--console-dir",
                                          "consoles"};
        words.insert(words.end(), args.begin(), args.end());
        gang_.emplace(WINE, words, (dir_ / "gang.txt").string(), -1, dir_);
    }
    std::string output() const { return linux_line_ends(test::read_file(dir_ / "gang.txt")); }
    int end_gang(std::chrono::seconds limit = 120s) {
        const int code = gang_->wait(limit);
        output_ = output();
        return code;
    }
    // Waits (loosely bounded) until the gang's output has every piece.
    bool wait_output(const std::vector<std::string>& pieces, std::chrono::seconds limit = 90s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string text = output();
            bool all = true;
            for (const auto& piece : pieces) {
                all = all && has(text, piece);
            }
            if (all) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    static int wine(const std::vector<std::string>& args) {
        test::child run(WINE, args, "/dev/null");
        return run.wait(60s);
    }

    std::vector<std::string> ports_;
    test::temp_folder folder_{"wine-gang"};
    const fs::path& dir_ = folder_.path();
    std::deque<sim_board> boards_;
    std::optional<test::child> gang_;
    std::string output_;
};

std::string expected_flash() {
    return test::read_file(sample_dir / "expected-flash.bin");
}

TEST_F(WineGang, TwoBoardsAreBothFlashedByteForByte) {
    board(0);
    board(1);
    start_gang({"-d", "bios.bin", "COM5", "COM6"});
    const int code = end_gang();
    for (auto& b : boards_) {
        b.end();
    }
    EXPECT_EQ(code, 0) << output_;
    EXPECT_EQ(output_.rfind("orlik-gang: 2 boards: COM5 COM6\n", 0), 0U) << output_;
    EXPECT_TRUE(has(output_, "\nPower up the targets now\n")) << output_;
    EXPECT_TRUE(has(output_, "\n2 of 2 boards programmed.\n")) << output_;
    for (const char* label : {"COM5", "COM6"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(has(summary_row(output_, label), " done ")) << output_;
        EXPECT_TRUE(has(output_, std::string("] ") + label + ": programmed\n")) << output_;
        // COM5.txt would be the port itself on Windows.
        const std::string console =
            test::read_file(dir_ / "consoles" / (std::string(label) + "-console.txt"));
        EXPECT_TRUE(has(console, "Flash programmed: 3 images, 74028 bytes in ")) << console;
    }
    for (const auto& b : boards_) {
        EXPECT_TRUE(test::read_file(b.flash) == expected_flash()) << b.label << ": flash differs";
    }
}

TEST_F(WineGang, AFailingBoardFailsAloneWithItsReason) {
    board(0);
    board(1, {"--decline"});
    start_gang({"-d", "bios.bin", "COM5", "COM6"});
    const int code = end_gang();
    for (auto& b : boards_) {
        b.end();
    }
    EXPECT_EQ(code, 3) << output_;
    EXPECT_TRUE(has(summary_row(output_, "COM5"), " done ")) << output_;
    EXPECT_TRUE(has(summary_row(output_, "COM6"), " FAILED ")) << output_;
    EXPECT_TRUE(has(summary_row(output_, "COM6"), "the loader declined (exit 3)")) << output_;
    EXPECT_TRUE(has(output_, "\n1 failed: 1 the loader declined\n1 of 2 boards programmed.\n"))
        << output_;
    EXPECT_TRUE(test::read_file(boards_[0].flash) == expected_flash());
}

// A SIGINT to Wine's process of orlik-gang.exe reaches its console handler as a Ctrl-C: the
// gang passes the stop on to both runs through their stop events, each ends its loader with
// the final ESC and returns its board to 9600 baud, and the gang prints its summary and ends
// with 130, as the Linux gang ends by SIGINT.
TEST_F(WineGang, CtrlCEndsEveryRunCleanly) {
    board(0);
    board(1);
    start_gang({"-d", "bios.bin", "COM5", "COM6"});
    ASSERT_TRUE(wait_output({"] COM5: image 1/3 at ", "] COM6: image 1/3 at "})) << output();
    std::this_thread::sleep_for(1s); // well into the packets of the first image
    kill(gang_->pid(), SIGINT);
    const int code = end_gang();
    EXPECT_EQ(code, 130) << output_;
    EXPECT_TRUE(has(output_, "\norlik-gang: signal 2: every run ends its loader and returns its "
                             "board to 9600 baud\n"))
        << output_;
    EXPECT_TRUE(has(output_, "\n2 stopped: 2 interrupted by signal 2\n0 of 2 boards programmed "
                             "(stopped by a signal).\n"))
        << output_;
    for (auto& b : boards_) {
        SCOPED_TRACE(b.label);
        b.end();
        const std::string label = b.label == "com5" ? "COM5" : "COM6";
        EXPECT_TRUE(has(summary_row(output_, label), "interrupted by signal 2 (exit 130)"))
            << output_;
        const nlohmann::json report = b.read_report();
        ASSERT_TRUE(report.is_object() && report.contains("sessions") &&
                    report["sessions"].size() == 1)
            << test::read_file(b.report);
        const nlohmann::json& session = report["sessions"][0];
        EXPECT_GT(session.value("packets", 0), 0);
        EXPECT_EQ(session.value("loader_end", ""), "final-esc");
        EXPECT_EQ(session.value("end", ""), "closing");
        EXPECT_EQ(session.value("final_speed", 0), 9600);
    }
}

// The watch mode polls the system's list of COM ports: COM6 taken out of the registry's list
// before the start, put back (the board is flashed once), taken out again (the slot shows it
// gone); Ctrl-C ends the station with its summary.
TEST_F(WineGang, WatchFlashesAPortThatComesIntoTheListAndSeesItLeave) {
    ASSERT_EQ(wine({"reg", "delete", serialcomm, "/v", com6_entry, "/f"}), 0);
    const auto put_back = [] {
        return wine(
            {"reg", "add", serialcomm, "/v", com6_entry, "/t", "REG_SZ", "/d", "COM6", "/f"});
    };
    board(1);
    start_gang({"-d", "bios.bin", "--metrics", "metrics.prom", "--watch", "COM6"});
    EXPECT_TRUE(wait_output({"orlik-gang: watching COM6\n", "orlik-gang: batch "}));
    std::this_thread::sleep_for(1s); // a few looks at the list without COM6
    EXPECT_FALSE(has(output(), "COM6: connected")) << output();
    EXPECT_EQ(put_back(), 0);
    EXPECT_TRUE(wait_output({"] COM6: connected, COM6\n", "] COM6: programmed\n"})) << output();
    ASSERT_EQ(wine({"reg", "delete", serialcomm, "/v", com6_entry, "/f"}), 0);
    EXPECT_TRUE(wait_output({"] COM6: removed\n"}, 30s)) << output();
    kill(gang_->pid(), SIGINT);
    const int code = end_gang();
    const std::string metrics = test::read_file(dir_ / "metrics.prom");
    EXPECT_EQ(put_back(), 0);
    boards_[0].end();
    EXPECT_EQ(code, 0) << output_;
    EXPECT_TRUE(test::read_file(boards_[0].flash) == expected_flash());
    EXPECT_TRUE(has(summary_row(output_, "COM6"), " done ")) << output_;
    EXPECT_TRUE(has(output_, "programmed 1, ")) << output_;
    EXPECT_TRUE(has(metrics, "\norlik_gang_boards_total{result=\"programmed\"} 1\n")) << metrics;
    EXPECT_TRUE(has(metrics, "\norlik_gang_slots_connected 0\n")) << metrics;
}

// VANTREL_STOP_EVENT, as vantrel.exe takes it from a supervisor: a value that is not the
// decimal handle of an event (a word, a negative number, a number too long, the handle of
// something else: waiting on a file handle would end at once) is ignored, and the run flashes
// to its end.
class WineStopEvent : public WineGang, public ::testing::WithParamInterface<const char*> {};

TEST_P(WineStopEvent, AValueThatIsNoEventIsIgnored) {
    sim_board& b = board(0);
    const std::string image = test::random_text(300, 7);
    test::write_file(dir_ / "image.raw", image);
    ::setenv("VANTREL_STOP_EVENT", GetParam(), 1);
    test::child vantrel(
        WINE, {VANTREL_EXE, "-c", "5", "-p", "loadbios.com", "-d", "image.raw", "-o", "0x1C0000"},
        (dir_ / "console.txt").string(), -1, dir_);
    const int code = vantrel.wait(120s);
    ::unsetenv("VANTREL_STOP_EVENT");
    b.end();
    const std::string console = linux_line_ends(test::read_file(dir_ / "console.txt"));
    EXPECT_EQ(code, 0) << console;
    EXPECT_TRUE(has(console, "\nFlash programmed: 1 image, 300 bytes in ")) << console;
    EXPECT_TRUE(test::read_file(b.flash).substr(0x1C0000, image.size()) == image)
        << "the simulated flash differs from the image";
}

INSTANTIATE_TEST_SUITE_P(Values, WineStopEvent,
                         ::testing::Values("stop", "4x", "123456789012345678901234", "8", "12"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return test::case_name(info.param, info.index);
                         });

} // namespace
