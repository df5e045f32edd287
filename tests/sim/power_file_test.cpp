// A board whose power a file holds (--power-file): silent while it is off, a fresh monitor that
// greets on its own when it comes on, and a session that ends with the power.
#include "board_dialogue.h"

#include <fstream>

namespace {

using namespace sim_test;

class PoweredBoard : public Board {
  protected:
    std::string power_file() const { return (dir_ / "board.power").string(); }
    void switch_power(const char* state) const { std::ofstream(power_file()) << state << "\n"; }
};

// Without its file, and while the file says "off", nothing comes back; at "on" the monitor
// greets and prompts by itself, then answers as usual.
TEST_F(PoweredBoard, SilentUntilThePowerComesOn) {
    board_client c(dir_, {"--power-file", power_file()});
    c.send("\n\r\n\r");
    EXPECT_EQ(c.get(300ms), -1) << "an unpowered board answers nothing";
    switch_power("off");
    c.send("\n\r");
    EXPECT_EQ(c.get(300ms), -1) << "a board switched off answers nothing";
    switch_power("on");
    ASSERT_TRUE(c.expect("Orlik boot monitor 2.1 (simulated)\r\n")) << c.seen;
    ASSERT_TRUE(c.expect(":"));
    c.quiet();
    c.send("dls\n\r");
    EXPECT_TRUE(c.expect("Segment: 2000\r\n")) << c.seen;
}

// Switched off with its loader running, the board falls silent and loses the loader: the next
// power-on starts a fresh monitor at 9600 baud, which has no program to start.
TEST_F(PoweredBoard, PowerOffLosesTheLoader) {
    switch_power("on");
    board_client c(dir_, {"--power-file", power_file(), "--sessions", "2"});
    ASSERT_TRUE(c.expect(":"));
    c.quiet();
    ASSERT_NO_FATAL_FAILURE(load_program(c, 300));
    to_speed_and_go(c);
    ASSERT_EQ(c.control("\x06\x15", 5000ms), ACK) << "the loader is ready";
    switch_power("off");
    std::this_thread::sleep_for(100ms);
    c.quiet();
    c.send(bytes{ESC});
    EXPECT_EQ(c.get(300ms), -1) << "a board switched off answers nothing";
    c.set_speed(B9600);
    switch_power("on");
    ASSERT_TRUE(c.expect("Orlik boot monitor 2.1 (simulated)\r\n")) << c.seen;
    ASSERT_TRUE(c.expect(":"));
    c.quiet();
    c.send("g 2000:0\n\r");
    EXPECT_TRUE(c.expect("No program loaded there")) << c.seen;
    c.send("speed   96  0  \n\r\n\r");
    EXPECT_EQ(c.finish(), 0);
    const std::string report = c.report();
    EXPECT_NE(report.find("\"end\": \"power-off\""), std::string::npos) << report;
}

} // namespace
