// What a person sees of a bench flash: the demo's sample container (three images: 64 KiB,
// 8 KiB and 300 bytes) flashed onto the simulated board with the tool's standard output on a
// pseudo-terminal of 80x24, played onto a terminal model; and the same run into a file, where
// only the lines before and after each image are added to the protocol's text.
#include "console_tail.h"
#include "platform/pty_pair.h"
#include "terminal_screen.h"
#include "whole_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

namespace {

using test::WholeRun;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string sample_dir = SAMPLE_DIR;

class BenchFlash : public WholeRun {
  protected:
    void SetUp() override {
        WholeRun::SetUp();
        fs::copy_file(fs::path(sample_dir) / "loadbios.com", dir_ / "loadbios.com");
        fs::copy_file(fs::path(sample_dir) / "bios.bin", dir_ / "bios.bin");
    }

    // The run with the tool's standard output on a pseudo-terminal of 80x24: the bytes it wrote,
    // as the terminal's master end read them (its line discipline makes each LF a CR LF).
    std::string run_on_terminal(int& code) {
        const std::string link = path("orlik0");
        test::child board(
            ORLIK_SIM,
            {"--link", link, "--flash", path("flash.bin"), "--idle", "8", "--timeout", "150"},
            path("board.txt"));
        EXPECT_TRUE(test::wait_for_path(link, 5s));
        test::pty_pair terminal;
        const struct winsize size { 24, 80, 0, 0 };
        EXPECT_EQ(ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
        test::unique_fd slave(open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(slave);
        test::unique_fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const pid_t tool =
            test::spawn({VANTREL, "-c", link, "-p", "loadbios.com", "-d", "bios.bin", "-b", "115"},
                        nothing.get(), slave.get(), slave.get(), dir_.c_str());
        EXPECT_GT(tool, 0);
        slave.reset();
        std::string console;
        std::thread reader([&] { console = test::read_to_end(terminal.master(), 150s); });
        const test::exit_status status = test::reap(tool, 150s);
        reader.join();
        EXPECT_GE(board.wait(60s), 0);
        EXPECT_FALSE(status.timed_out);
        code = status.code;
        return console;
    }
};

// The lines of their own before and after each image, taken out of a console (CR LF or LF
// ends): what is left is the protocol's text.
std::string without_image_lines(const std::string& text) {
    static const std::regex after("\r?\nImage [0-9]+ of [0-9]+: [^\r\n]* in [^\r\n]*\r?\n");
    static const std::regex before("Image [0-9]+ of [0-9]+: [0-9]+ bytes at 0x[0-9A-F]+\r?\n");
    return std::regex_replace(std::regex_replace(text, after, ""), before, "");
}

std::string lf_only(std::string text) {
    return std::regex_replace(text, std::regex("\r\n"), "\n");
}

bool matches(const std::string& text, const char* pattern) {
    return std::regex_search(text, std::regex(pattern));
}

TEST_F(BenchFlash, OnATerminalAndIntoAFile) {
    int code = -1;
    const std::string stream = run_on_terminal(code);
    ASSERT_EQ(code, 0) << stream;

    // The terminal's additions: the loader's blocks and time left, after the counter the
    // percentage, the rate and the time left of the image and the file, and a tail for the
    // 300-byte image too, which has no counter of its own.
    EXPECT_TRUE(matches(stream, "  [0-9]+ of 33 blocks  [0-9]+:[0-9]{2} left\x1b\\[[0-9]+D"))
        << stream;
    EXPECT_TRUE(matches(stream, "\r00[0-9]{2}Kb of 64Kb\\*{0,9}  +[0-9]+%  [0-9]+\\.[0-9] KiB/s  "
                                "[0-9]+:[0-9]{2} left \\(total [0-9]+:[0-9]{2}\\)"))
        << stream;
    const std::size_t third = stream.find("Image 3 of 3: 300 bytes at 0x000100\r\n");
    const std::size_t third_done = stream.find("Image 3 of 3: 300 bytes at 0x000100 written in ");
    ASSERT_NE(third, std::string::npos) << stream;
    ASSERT_NE(third_done, std::string::npos) << stream;
    EXPECT_NE(stream.substr(third, third_done - third).find("100%  "), std::string::npos)
        << stream.substr(third);

    // The screen as the person sees it at the end: each image's closing line, whole.
    test::terminal_screen screen(80, 24);
    screen.feed(stream);
    EXPECT_EQ(screen.unknown_sequences(), 0u);
    std::string seen;
    for (const std::string& row : screen.scrollback()) {
        seen += row + "\n";
    }
    seen += screen.text();
    for (const char* line :
         {"\nImage 1 of 3: 65536 bytes at 0x1C0000\n", "\nImage 2 of 3: 8192 bytes at 0x1E0000\n",
          "\nImage 3 of 3: 300 bytes at 0x000100\n"}) {
        EXPECT_NE(seen.find(line), std::string::npos) << line << seen;
    }
    EXPECT_TRUE(matches(seen, "\n0064Kb of 64Kb\\*+E\nImage 1 of 3: 65536 bytes at 0x1C0000 "
                              "written in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] KiB/s\\)\n"))
        << seen;
    EXPECT_TRUE(matches(seen, "\n:yload 2000:0\nC\\*C\\*+FEC\\*\nLoaded loadbios.com"))
        << "the loader's marks, kept whole after their tail: " << seen;
    EXPECT_TRUE(matches(seen, "\\*E\nImage 3 of 3: 300 bytes at 0x000100 written in ")) << seen;
    // VANTREL_SCREEN_FILE: the screen during the loader upload, in the middle of the first
    // image and at the end, kept as text (docs/screens/bench-flash.txt).
    if (const char* keep = std::getenv("VANTREL_SCREEN_FILE")) {
        const auto screen_until = [&stream](std::size_t end) {
            test::terminal_screen shown(80, 24);
            shown.feed(stream.substr(0, end));
            return shown.text();
        };
        const std::size_t upload = stream.find("  20 of 33 blocks");
        const std::size_t middle = stream.find("\r0033Kb of 64Kb");
        test::write_file(
            keep,
            "A bench flash of the demo's sample container (scripts/demo.sh) onto orlik-sim at "
            "115200 baud,\nstandard output a terminal of 80x24 columns and rows, as a terminal "
            "emulator shows it.\n\nDuring the loader upload:\n\n" +
                screen_until(stream.find('D', upload) + 1) +
                "\nIn the middle of the first image:\n\n" +
                screen_until(stream.rfind("\x1b[K", stream.find("\r", middle + 1))) +
                "\nAt the end:\n\n" + screen.text());
    }

    // The same run into a file: the protocol's text and the lines of their own only; without
    // these lines the terminal's stream, its tails taken out, is the same text byte for byte.
    const test::run_result file =
        run({}, {"-p", "loadbios.com", "-d", "bios.bin", "-b", "115"}, 120s, dir_);
    ASSERT_EQ(file.code, 0) << file.console;
    EXPECT_EQ(file.console.find('\x1b'), std::string::npos) << file.console;
    EXPECT_EQ(file.console.find("KiB/s  "), std::string::npos) << file.console;
    EXPECT_TRUE(matches(file.console, "\\*E\nImage 1 of 3: 65536 bytes at 0x1C0000 written in "
                                      "[0-9.]+ s \\([0-9.]+ KiB/s\\)\n\nImage 2 of 3: 8192 bytes "
                                      "at 0x1E0000\n\nErase block  - ok\n"))
        << file.console;
    const std::string base = without_image_lines(file.console);
    EXPECT_EQ(base.find("Image "), std::string::npos) << base;
    EXPECT_NE(base.find("0064Kb of 64Kb****E\n\nErase block  - ok\n*********\r"), std::string::npos)
        << base;
    EXPECT_NE(base.find("0008Kb of 8Kb**E\n\nErase block  - ok\n***E"), std::string::npos) << base;
    std::string terminal_base =
        lf_only(without_image_lines(test::without_terminal_additions(stream)));
    // The two runs differ only in the closing line's time.
    const std::regex seconds("in [0-9]+\\.[0-9] s\\.");
    EXPECT_EQ(std::regex_replace(terminal_base, seconds, "in # s."),
              std::regex_replace(base, seconds, "in # s."));
}

} // namespace
