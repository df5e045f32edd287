// The watch mode's parts without processes: its options, the slot names of USB ports (from
// sysfs paths, and on a tree of ports), the metrics text and the view's rows.
#include "display.h"
#include "exposition.h"
#include "metrics.h"
#include "options.h"
#include "port_tree.h"
#include "slot_name.h"
#include "temp_folder.h"

#include "platform/port_list.h"
#include "platform/watch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts the program's name in front as argv[0], so the count handed to the parser includes it as in
// a real command line. The char pointers point into the copied words, which stay unchanged until
// the call returns. Anything the parser prints to standard output is captured and thrown away, so
// it stays out of the test log.
gang::parse_outcome parse(std::vector<std::string> words, gang::gang_options& options,
                          std::string& error) {
    words.insert(words.begin(), "orlik-gang");
    std::vector<char*> argv;
    for (auto& word : words) {
        // The words are not touched after this loop, so these data() pointers stay valid for the
        // parse.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const gang::parse_outcome result =
        gang::parse_command_line(static_cast<int>(words.size()), argv.data(), options, error);
    testing::internal::GetCapturedStdout();
    return result;
}

// The same options object is used for all three parses. The later checks therefore also expect
// each parse to set the patterns and the settle time afresh, rather than keep what the previous
// call left.
TEST(GangWatchOptions, PatternsSettleAndMetrics) {
    gang::gang_options o;
    std::string error;
    ASSERT_EQ(parse({"--watch", "/tmp/x/slot-*", "./b[0-9]", "--settle", "900", "--metrics",
                     "m.prom", "-p", "l.com"},
                    o, error),
              gang::parse_outcome::go_on)
        << error;
    EXPECT_TRUE(o.watch);
    // The patterns are kept in the order given, even with other options placed between and after
    // them.
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/tmp/x/slot-*", "./b[0-9]"}));
    EXPECT_EQ(o.settle_ms, 900);
    EXPECT_EQ(o.metrics, "m.prom");
    // Without patterns: every USB adapter; the settle time by default.
    ASSERT_EQ(parse({"--watch"}, o, error), gang::parse_outcome::go_on) << error;
    EXPECT_TRUE(o.ports.empty());
    // With no --settle given, the expected settle time is 250 ms.
    EXPECT_EQ(o.settle_ms, 250);
    // --metrics in the one-shot mode too.
    ASSERT_EQ(parse({"--metrics=m.prom", "./A"}, o, error), gang::parse_outcome::go_on) << error;
    EXPECT_EQ(o.metrics, "m.prom");
}

TEST(GangWatchOptions, BadWatchLinesAreErrorsWithTheirReason) {
    // Each case pairs a command line with the exact error text it must produce. An empty value
    // counts as missing whether it comes after = (--settle=) or as a separate empty word
    // (--power-cmd ""). The settle bound is 60000 inclusive: 60001 and -5 are refused with the
    // same message as non-numbers.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--watch", "--all"}, "--watch watches every USB serial port without --all"},
        {{"--watch", "slot-*"},
         "a --watch pattern is a path that begins with /, ./ or ../, not slot-*"},
        {{"--watch", "/tmp/*/slot-1"},
         "a --watch pattern has its wildcards in the last part only, not /tmp/*/slot-1"},
        {{"--watch", "/tmp/x/"}, "a --watch pattern names ports, not a folder: /tmp/x/"},
        {{"--watch", "--settle", "abc"},
         "--settle needs a number of milliseconds up to 60000, not abc"},
        {{"--watch", "--settle", "-5"},
         "--settle needs a number of milliseconds up to 60000, not -5"},
        {{"--watch", "--settle", "60001"},
         "--settle needs a number of milliseconds up to 60000, not 60001"},
        {{"--watch", "--settle="}, "option --settle needs a value"},
        {{"--watch", "--metrics"}, "option --metrics needs a value"},
        {{"--watch", "--power-on="}, "option --power-on needs a value"},
        {{"./A", "--power-off"}, "option --power-off needs a value"},
        {{"./A", "--power-cmd", ""}, "option --power-cmd needs a value"},
        {{"--wat"}, "unknown option --wat"},
    };
    for (const auto& [words, message] : cases) {
        // A fresh options object and error string for each case, so no state from one case leaks
        // into the next.
        gang::gang_options o;
        std::string error;
        SCOPED_TRACE(testing::PrintToString(words));
        EXPECT_EQ(parse(words, o, error), gang::parse_outcome::stop_error);
        EXPECT_EQ(error, message);
    }
}

// A device path, an optional tty port number and the expected slot name. An empty expected slot
// means the path has no USB place.
struct slot_case {
    const char* what;
    const char* device_path;
    std::optional<int> port_number;
    const char* slot;
};

// Worked case: .../0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB0 with port 0 gives the controller's PCI
// address 0000:00:14.0, the hub chain 1-4 as 0:4, the interface 1.0, then port0. Behind a PCI
// bridge, the device just before usbN (0000:3a:00.0) names the controller. With no port number, 0
// is used, unless the path ends at the interface; then there is no -port suffix.
TEST(GangSlotName, TheUsbPlaceAsByPathNamesIt) {
    const std::vector<slot_case> cases = {
        {"FTDI on a root port", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB0", 0,
         "pci-0000:00:14.0-usb-0:4:1.0-port0"},
        {"behind a hub", "/sys/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1.4/2-1.4:1.0/ttyUSB3", 0,
         "pci-0000:00:1d.0-usb-0:1.4:1.0-port0"},
        {"behind two hubs",
         "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.1/3-2.1.7/3-2.1.7:1.0/ttyUSB9", 0,
         "pci-0000:00:14.0-usb-0:2.1.7:1.0-port0"},
        {"second port of a dual converter",
         "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.1/ttyUSB5", 1,
         "pci-0000:00:14.0-usb-0:3:1.1-port1"},
        {"no port number: port 0", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB5",
         std::nullopt, "pci-0000:00:14.0-usb-0:3:1.0-port0"},
        {"CDC ACM: the interface, no port", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0",
         std::nullopt, "pci-0000:00:14.0-usb-0:6:1.0"},
        {"behind a PCI bridge",
         "/sys/devices/pci0000:00/0000:00:1c.4/0000:3a:00.0/usb4/4-1/4-1:1.0/ttyUSB0", 0,
         "pci-0000:3a:00.0-usb-0:1:1.0-port0"},
        {"a platform controller",
         "/sys/devices/platform/soc/3f980000.usb/usb1/1-1/1-1.2/1-1.2:1.0/ttyUSB0", 0,
         "platform-3f980000.usb-usb-0:1.2:1.0-port0"},
        {"a UART: no USB", "/sys/devices/pnp0/00:05/00:05:0/00:05:0.0", std::nullopt, ""},
        {"a root hub without an interface", "/sys/devices/pci0000:00/0000:00:14.0/usb1", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gang::usb_slot_name(c.device_path, c.port_number), c.slot);
    }
}

// A console file is never named after a device of Windows: "COM5.txt" would open the port.
TEST(GangSlotName, AConsoleFileIsNoDeviceOfWindows) {
    struct file_case {
        const char* name;
        bool windows_names;
        const char* file;
    };
    // The expected names add -console only for the reserved names (COM1 to COM9, LPT1, CON, NUL,
    // AUX, in any letter case) and only when windows_names is set. COM10, COM0 and COMX get the
    // plain .txt name.
    const std::vector<file_case> cases = {
        {"COM5", true, "COM5-console.txt"}, {"com9", true, "com9-console.txt"},
        {"LPT1", true, "LPT1-console.txt"}, {"nul", true, "nul-console.txt"},
        {"CON", true, "CON-console.txt"},   {"COM10", true, "COM10.txt"},
        {"COM0", true, "COM0.txt"},         {"COMX", true, "COMX.txt"},
        {"ttyUSB0", true, "ttyUSB0.txt"},   {"COM5", false, "COM5.txt"},
        {"ttyUSB0", false, "ttyUSB0.txt"},  {"AUX", true, "AUX-console.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.windows_names ? " on Windows" : " on Linux"));
        EXPECT_EQ(gang::console_file_name(c.name, c.windows_names), c.file);
    }
}

// On a tree of ports as a Linux machine has them: the tty's device found through its sysfs
// link, and named by its place, whatever its ttyUSBn number.
TEST(GangSlotName, FoundOnATreeOfPorts) {
    // Two USB adapters on root ports 4 and 5 and one UART, so the listing covers both kinds of
    // port.
    test::temp_folder folder("slot-tree");
    const test::port_tree tree(folder.path() / "root");
    tree.usb_port("1-4", "ttyUSB0");
    tree.usb_port("1-5", "ttyUSB7");
    tree.uart_port("ttyS5");
    std::vector<std::string> slots;
    for (const auto& port : platform::list_ports({tree.path()})) {
        // The tty's name is the last part of the listed port path, such as ttyUSB7.
        const std::string tty = port.name.substr(port.name.rfind('/') + 1);
        const auto device = platform::find_tty_device(tree.path(), tty);
        // Every listed port, the UART included, must have a sysfs device. The UART's device gives
        // an empty slot name, hence the expected "ttyS5 ".
        ASSERT_TRUE(device.has_value()) << tty;
        slots.push_back(tty + " " + gang::usb_slot_name(device->path, device->port_number));
    }
    // The expected order is the order in which list_ports returns the ports. The slot names depend
    // on the USB place (1-4, 1-5), not on the tty numbers 0 and 7.
    EXPECT_EQ(slots,
              (std::vector<std::string>{"ttyS5 ", "ttyUSB0 pci-0000:00:14.0-usb-0:4:1.0-port0",
                                        "ttyUSB7 pci-0000:00:14.0-usb-0:5:1.0-port0"}));
}

// Every line is a HELP or TYPE comment or a sample in the exposition syntax.
void expect_exposition(const std::string& text) {
    std::string bad;
    EXPECT_TRUE(test::valid_exposition(text, bad)) << bad << "\n" << text;
}

// Worked histogram over the durations 18.5, 4, 12, 700 and 3. Bucket le=5 holds 4 and 3, so 2.
// Bucket le=20 adds 18.5 and 12, so 4. Bucket le=600 is still 4, and +Inf holds 5. The sum is
// 737.5. The stopped run counts in the durations too.
TEST(GangMetrics, CountsDurationsAndEscapedReasons) {
    gang::station_counts counts;
    using result = gang::station_counts::result;
    counts.add(result::programmed, "", 18.5);
    counts.add(result::programmed, "", 4);
    counts.add(result::failed, "the loader declined", 12);
    counts.add(result::failed, "odd \"quote\" \\ and\nline", 700);
    counts.add(result::stopped, "interrupted by signal 2", 3);
    // The arguments after counts show up as the uptime, slots and slots_connected samples:
    // 3600.25, 8 and 5.
    const std::string text = gang::metrics_text(counts, 3600.25, 8, 5);
    expect_exposition(text);
    for (const char* line : {
             "orlik_gang_boards_total{result=\"programmed\"} 2\n",
             "orlik_gang_boards_total{result=\"stopped\"} 1\n",
             "orlik_gang_boards_total{result=\"failed\",reason=\"the loader declined\"} 1\n",
             "orlik_gang_boards_total{result=\"failed\",reason=\"odd \\\"quote\\\" \\\\ "
             "and\\nline\"} "
             "1\n",
             "orlik_gang_run_seconds_bucket{le=\"5\"} 2\n",
             "orlik_gang_run_seconds_bucket{le=\"20\"} 4\n",
             "orlik_gang_run_seconds_bucket{le=\"600\"} 4\n",
             "orlik_gang_run_seconds_bucket{le=\"+Inf\"} 5\n",
             "orlik_gang_run_seconds_sum 737.5\n",
             "orlik_gang_run_seconds_count 5\n",
             "# TYPE orlik_gang_run_seconds histogram\n",
             "orlik_gang_uptime_seconds 3600.25\n",
             "orlik_gang_slots 8\n",
             "orlik_gang_slots_connected 5\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(GangWatchView, SlotRowsCountsAndKeys) {
    std::vector<gang::board> slots(3);
    slots[0].label = "slot-1";
    // A slot that never held a board and has no runs is expected to show as empty.
    slots[0].present = false; // never a board
    slots[1].label = "slot-2";
    slots[1].runs = 1;
    slots[1].result = gang::board_outcome::failed;
    slots[1].reason = "the loader declined";
    slots[1].result_clock = "14:02:11";
    slots[2].label = "slot-3";
    slots[2].runs = 1;
    // A slot with a settle time set is expected to show as settling.
    slots[2].settle_until = 1.0;
    gang::station_counts counts;
    counts.add(gang::station_counts::result::programmed, "", 10);
    counts.add(gang::station_counts::result::failed, "the loader declined", 10);
    // Six lines are expected from 1800 s of uptime and 24 rows: a header, three slot rows, the
    // counts and the keys. Two boards in half an hour give 2.0 boards/h and up 0:30:00.
    const std::vector<gang::table_line> lines = gang::watch_lines(slots, counts, 1800, 24, true);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[0].text.rfind("SLOT             STATE", 0), 0U) << lines[0].text;
    EXPECT_EQ(lines[1].text.rfind("slot-1           empty ", 0), 0U) << lines[1].text;
    EXPECT_NE(lines[2].text.find(" connected "), std::string::npos) << lines[2].text;
    EXPECT_NE(lines[2].text.find(" FAILED  14:02:11  the loader declined"), std::string::npos)
        << lines[2].text;
    // A failed slot's row carries its time and reason and is tinted red.
    EXPECT_EQ(lines[2].colour, gang::tint::red);
    EXPECT_NE(lines[3].text.find(" settling "), std::string::npos) << lines[3].text;
    EXPECT_EQ(lines[4].text,
              "programmed 1, failed 1 (1 the loader declined), 2.0 boards/h, up 0:30:00");
    EXPECT_EQ(lines[5].text, gang::watch_keys);
    // A short terminal: the slots that do not fit are counted.
    const auto few = gang::watch_lines(slots, counts, 1800, 5, true);
    ASSERT_EQ(few.size(), 5U);
    EXPECT_EQ(few[2].text, "+ 2 more slots");
}

} // namespace
