// The port lister against a small tree that stands for a Linux machine's /sys, /dev and /proc:
// the ports it finds (shown as the port list's text), the processes that hold them, and the
// facts behind the permission hint and the ports the missing device's hint names.
#include "platform/platform.h"
#include "platform/port_list.h"
#include "ports/hints.h"
#include "ports/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

namespace fs = std::filesystem;
using platform::port_holder;
using platform::port_info;
using namespace std::chrono_literals;

constexpr const char* ftdi_by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0";

// A temporary folder that stands for "/": files and relative links as sysfs and devtmpfs have
// them, so that the lister resolves every link inside the tree.
class fake_root {
  public:
    fake_root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("vantrel-ports-" + std::string(info->name()) + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~fake_root() { fs::remove_all(dir_); }
    fake_root(const fake_root&) = delete;
    fake_root& operator=(const fake_root&) = delete;

    std::string path() const { return dir_.string(); }
    fs::path at(const std::string& inside) const { return dir_ / fs::path(inside).relative_path(); }

    void file(const std::string& inside, const std::string& text) const {
        fs::create_directories(at(inside).parent_path());
        std::ofstream(at(inside)) << text;
    }
    void folder(const std::string& inside) const { fs::create_directories(at(inside)); }
    // A link at inside to target (a path inside the tree), made relative as sysfs makes them.
    void link(const std::string& inside, const std::string& target) const {
        fs::create_directories(at(inside).parent_path());
        if (!fs::exists(at(target))) {
            fs::create_directories(at(target));
        }
        fs::create_symlink(fs::relative(at(target), at(inside).parent_path()), at(inside));
    }
    // A link whose text is taken as it is, as /proc/PID/fd/N shows the file a descriptor has open.
    void raw_link(const std::string& inside, const std::string& text) const {
        fs::create_directories(at(inside).parent_path());
        fs::create_symlink(text, at(inside));
    }
    // A device: its sysfs folder with the subsystem and the driver.
    void device(const std::string& path, const std::string& subsystem,
                const std::string& driver) const {
        folder(path);
        link(path + "/subsystem", "/sys/bus/" + subsystem);
        if (!driver.empty()) {
            link(path + "/driver", "/sys/bus/" + subsystem + "/drivers/" + driver);
        }
    }
    void process(long pid, const std::string& comm) const {
        file("/proc/" + std::to_string(pid) + "/comm", comm + "\n");
    }

  private:
    fs::path dir_;
};

// The machine of the tests: an FTDI adapter with its by-id link, an Arduino's CDC ACM port that
// ModemManager has open, a 16550 on the PnP bus behind the serial core's port devices that
// minicom has locked, a ttyS the 8250 driver made without a UART, and a virtual terminal.
void build_bench(const fake_root& root) {
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    root.device(usb + "/1-2", "usb", "usb");
    root.file(usb + "/1-2/idVendor", "0403\n");
    root.file(usb + "/1-2/idProduct", "6001\n");
    root.file(usb + "/1-2/manufacturer", "FTDI\n");
    root.file(usb + "/1-2/product", "FT232R USB UART\n");
    root.file(usb + "/1-2/serial", "A5XK3RJT\n");
    root.device(usb + "/1-2/1-2:1.0", "usb", "ftdi_sio");
    root.device(usb + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    root.folder(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    root.link(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0/device", usb + "/1-2/1-2:1.0/ttyUSB0");
    root.link("/sys/class/tty/ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    root.file("/dev/ttyUSB0", "");
    root.link(ftdi_by_id, "/dev/ttyUSB0");

    root.device(usb + "/1-3", "usb", "usb");
    root.file(usb + "/1-3/idVendor", "2341\n");
    root.file(usb + "/1-3/idProduct", "0043\n");
    root.file(usb + "/1-3/manufacturer", "Arduino (www.arduino.cc)\n");
    root.device(usb + "/1-3/1-3:1.0", "usb", "cdc_acm");
    root.link("/sys/class/tty/ttyACM0/device", usb + "/1-3/1-3:1.0");
    root.file("/dev/ttyACM0", "");
    root.process(812, "ModemManager");
    root.raw_link("/proc/812/fd/11", "/dev/ttyACM0");
    root.raw_link("/proc/812/fd/0", "/dev/null");

    root.device("/sys/devices/pnp0/00:05", "pnp", "serial");
    root.device("/sys/devices/pnp0/00:05/00:05:0", "serial-base", "ctrl");
    root.device("/sys/devices/pnp0/00:05/00:05:0/00:05:0.0", "serial-base", "port");
    root.link("/sys/class/tty/ttyS0/device", "/sys/devices/pnp0/00:05/00:05:0/00:05:0.0");
    root.file("/sys/class/tty/ttyS0/type", "4\n"); // PORT_16550A
    root.file("/dev/ttyS0", "");
    root.process(5151, "minicom");

    root.device("/sys/devices/platform/serial8250/serial8250:0", "serial-base", "ctrl");
    root.device("/sys/devices/platform/serial8250/serial8250:0/serial8250:0.1", "serial-base",
                "port");
    root.link("/sys/class/tty/ttyS1/device",
              "/sys/devices/platform/serial8250/serial8250:0/serial8250:0.1");
    root.file("/sys/class/tty/ttyS1/type", "0\n"); // PORT_UNKNOWN: no UART behind it

    root.file("/sys/class/tty/tty1/dev", "4:1\n");

    // minicom's lock on ttyS0, as /proc/locks names the file: its file system's major:minor
    // in hexadecimal and its inode; the line after it is a process waiting for that lock.
    struct stat info {};
    ASSERT_EQ(stat(root.at("/dev/ttyS0").c_str(), &info), 0);
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    root.file("/proc/locks", std::string("1: FLOCK  ADVISORY  WRITE 5151 ") + file +
                                 " 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 6000 " + file +
                                 " 0 EOF\n2: POSIX  ADVISORY  WRITE 99 00:1a:4242 0 EOF\n");
}

TEST(PortLister, ListsEachPortWithItsDriverUsbDetailsStableNameAndHolder) {
    fake_root root;
    ASSERT_NO_FATAL_FAILURE(build_bench(root));
    EXPECT_EQ(ports::format_port_list(platform::list_ports({root.path()})),
              "/dev/ttyACM0: driver cdc_acm, USB 2341:0043 Arduino (www.arduino.cc), held by "
              "process 812 (ModemManager)\n"
              "/dev/ttyS0: driver serial, held by process 5151 (minicom)\n"
              "/dev/ttyUSB0: driver ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial number "
              "A5XK3RJT, " +
                  std::string(ftdi_by_id) + "\n");
}

TEST(PortLister, HoldersAreFoundThroughTheStableNameAndOncePerProcess) {
    fake_root root;
    ASSERT_NO_FATAL_FAILURE(build_bench(root));
    // Two descriptors of one process, and another process: each holder once, by id.
    root.process(4711, "cat");
    root.raw_link("/proc/4711/fd/3", "/dev/ttyUSB0");
    root.raw_link("/proc/4711/fd/4", "/dev/ttyUSB0");
    root.process(70, "screen");
    root.raw_link("/proc/70/fd/5", "/dev/ttyUSB0");
    const auto found = platform::find_holders({root.path()}, ftdi_by_id);
    ASSERT_TRUE(found.has_value());
    const std::vector<port_holder>& holders = *found;
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 70);
    EXPECT_EQ(holders[0].name, "screen");
    EXPECT_EQ(holders[1].pid, 4711);
    EXPECT_EQ(holders[1].name, "cat");
    const auto none = platform::find_holders({root.path()}, "/dev/ttyS1");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(PortLister, TtySPortsSortByNumberAndAnEmptyMachineSaysSo) {
    fake_root root;
    EXPECT_TRUE(platform::list_ports({root.path()}).empty());
    EXPECT_EQ(ports::format_port_list({}), "No serial ports found.\n");
    for (const char* name : {"ttyS10", "ttyS2", "ttyS0"}) {
        root.device(std::string("/sys/devices/pnp0/") + name, "pnp", "serial");
        root.link(std::string("/sys/class/tty/") + name + "/device",
                  std::string("/sys/devices/pnp0/") + name);
        root.file(std::string("/sys/class/tty/") + name + "/type", "4\n");
    }
    EXPECT_EQ(ports::format_port_list(platform::list_ports({root.path()})),
              "/dev/ttyS0: driver serial\n/dev/ttyS2: driver serial\n/dev/ttyS10: driver serial\n");
}

TEST(FailureHints, MissingDeviceNamesThePortsThatExist) {
    fake_root root;
    ASSERT_NO_FATAL_FAILURE(build_bench(root));
    EXPECT_EQ(ports::missing_device_hint(platform::list_ports({root.path()})),
              "Serial ports here: /dev/ttyACM0, /dev/ttyS0, /dev/ttyUSB0 (vantrel -l tells "
              "more).\n");
    EXPECT_EQ(ports::missing_device_hint({}), "This machine has no serial port.\n");
}

// The facts behind the permission hint: the device's group from the tree's own group list.
// Root gives the device a group that this process does not have.
TEST(FailureHints, AccessFactsComeFromTheDeviceAndTheGroupList) {
    const struct passwd* user = getpwuid(geteuid());
    if (geteuid() != 0 || user == nullptr) {
        GTEST_SKIP() << "needs root to give the device another group";
    }
    constexpr gid_t other_group = 54321;
    fake_root root;
    root.file("/dev/ttyUSB0", "");
    ASSERT_EQ(chown(root.at("/dev/ttyUSB0").c_str(), 0, other_group), 0);
    ASSERT_EQ(chmod(root.at("/dev/ttyUSB0").c_str(), 0660), 0);
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed);
        root.file("/etc/group", "root:x:0:\nbench:x:54321:ana" +
                                    (listed ? std::string(",") + user->pw_name : "") + "\n");
        const platform::access_facts facts =
            platform::gather_access_facts({root.path()}, "/dev/ttyUSB0");
        EXPECT_EQ(facts.group, "bench");
        EXPECT_EQ(facts.user, user->pw_name);
        EXPECT_TRUE(facts.group_lets_rw);
        EXPECT_FALSE(facts.in_group_now);
        EXPECT_EQ(facts.listed_in_group, listed);
    }
    ASSERT_EQ(chmod(root.at("/dev/ttyUSB0").c_str(), 0600), 0);
    root.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    const platform::access_facts owner_only =
        platform::gather_access_facts({root.path()}, "/dev/ttyUSB0");
    EXPECT_FALSE(owner_only.group_lets_rw);
    EXPECT_FALSE(owner_only.others_let_rw);
    EXPECT_EQ(owner_only.owner, "root");
}

} // namespace
