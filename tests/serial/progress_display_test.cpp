// The progress display over a scripted loader whose answers take the time the script gives them:
// the lines before and after an image, and on a terminal the percentage, the rate and the time
// left after each packet of an image too small for the protocol's own counter.
#include "flash/image_transfer.h"
#include "flash/planned_file.h"
#include "scripted_link.h"
#include "serial/progress_display.h"
#include "temp_folder.h"
#include "terminal_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using test::answer;
using test::reply;
using test::scripted_link;

constexpr std::uint8_t ENQ = 0x05, ACK = 0x06;

struct display_case {
    const char* name;
    bool terminal;
};

class Display : public ::testing::TestWithParam<display_case> {};

// A 300-byte image whose three packets are each answered after eight empty polls (10 ms each and
// the packet's 5 ms pause): 120 ms a packet.
TEST_P(Display, SmallImageOnASlowLine) {
    test::temp_folder folder{"display"};
    const std::string path = (folder.path() / "image.raw").string();
    std::ofstream(path, std::ios::binary) << std::string(300, 'x');
    scripted_link link;
    link.terminal = GetParam().terminal;
    link.columns = 80;
    serial::progress quiet;
    serial::progress_display display(link.out, quiet);
    display.set_file(1, 300);
    serial::link line(link, link.out, display);
    link.preload(answer({ENQ}));
    link.replies.push_back(answer({ACK, ENQ}));
    link.replies.push_back(reply{}.data({ACK}).silence(1).data({ACK}));
    for (int i = 0; i < 3; ++i) {
        link.replies.push_back(reply{}.silence(8).data({ACK}));
    }
    link.replies.push_back(answer({ACK}));
    const flash::transfer_report report = test::send_file(line, path, 0x1C0000);
    ASSERT_TRUE(report.complete()) << link.console;

    const std::string before = "Image 1 of 1: 300 bytes at 0x1C0000\n";
    const std::string after = "Image 1 of 1: 300 bytes at 0x1C0000 written in 0.36 s (0.8 KiB/s)\n";
    if (!GetParam().terminal) {
        // The protocol's own text, with the two lines of their own around it.
        EXPECT_EQ(link.console, "\n" + before + "***E\n" + after);
        return;
    }
    // 127 bytes in 0.12 s: 1058 bytes/s, 173 bytes left. The second packet comes within the
    // redraw interval and is not drawn; the last one always is: 300 bytes in 0.36 s.
    for (const char* tail : {"   42%  1.0 KiB/s  0:01 left (total 0:01)",
                             "  100%  0.8 KiB/s  0:00 left (total 0:00)"}) {
        EXPECT_NE(link.console.find(tail), std::string::npos) << tail << "\n" << link.console;
    }
    EXPECT_EQ(link.console.find(" 84%"), std::string::npos) << link.console;
    // A terminal's line discipline turns each line end into CR LF.
    std::string shown;
    for (const char c : link.console) {
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    test::terminal_screen screen(80, 24);
    screen.feed(shown);
    EXPECT_EQ(screen.unknown_sequences(), 0u);
    EXPECT_EQ(screen.text(), "\n" + before + "***E\n" + after);
}

INSTANTIATE_TEST_SUITE_P(Consoles, Display,
                         ::testing::Values(display_case{"terminal", true},
                                           display_case{"file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeLeft, WholeSecondsRoundedUp) {
    EXPECT_EQ(serial::format_time_left(0), "0:00");
    EXPECT_EQ(serial::format_time_left(0.2), "0:01");
    EXPECT_EQ(serial::format_time_left(59.5), "1:00");
    EXPECT_EQ(serial::format_time_left(3725), "1:02:05");
}

} // namespace
