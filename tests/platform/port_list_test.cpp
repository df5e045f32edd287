// The port lister against a small tree that stands for a Linux machine's /sys, /dev and /proc,
// the text of its lines and of the failure hints, and the hints as the real platform layer
// prints them after a refused open of a pseudo-terminal.
#include "platform/platform.h"
#include "platform/port_list.h"
#include "platform/pty_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
    EXPECT_EQ(platform::format_port_list(platform::list_ports({root.path()})),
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
    const std::vector<port_holder> holders = platform::find_holders({root.path()}, ftdi_by_id);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 70);
    EXPECT_EQ(holders[0].name, "screen");
    EXPECT_EQ(holders[1].pid, 4711);
    EXPECT_EQ(holders[1].name, "cat");
    EXPECT_TRUE(platform::find_holders({root.path()}, "/dev/ttyS1").empty());
}

TEST(PortLister, TtySPortsSortByNumberAndAnEmptyMachineSaysSo) {
    fake_root root;
    EXPECT_TRUE(platform::list_ports({root.path()}).empty());
    EXPECT_EQ(platform::format_port_list({}), "No serial ports found.\n");
    for (const char* name : {"ttyS10", "ttyS2", "ttyS0"}) {
        root.device(std::string("/sys/devices/pnp0/") + name, "pnp", "serial");
        root.link(std::string("/sys/class/tty/") + name + "/device",
                  std::string("/sys/devices/pnp0/") + name);
        root.file(std::string("/sys/class/tty/") + name + "/type", "4\n");
    }
    EXPECT_EQ(platform::format_port_list(platform::list_ports({root.path()})),
              "/dev/ttyS0: driver serial\n/dev/ttyS2: driver serial\n/dev/ttyS10: driver serial\n");
}

TEST(PortLine, FieldsThatAreMissingAreLeftOutAndForeignTextStaysPrintable) {
    port_info windows;
    windows.name = "COM3";
    windows.description = "USB Serial Port (COM3)";
    windows.driver = "FTDIBUS";
    EXPECT_EQ(platform::format_port(windows), "COM3: USB Serial Port (COM3), driver FTDIBUS");

    port_info bare;
    bare.name = "/dev/ttyAMA0";
    EXPECT_EQ(platform::format_port(bare), "/dev/ttyAMA0");

    // A device's descriptors are its own: no terminal control reaches the console through them.
    port_info hostile;
    hostile.name = "/dev/ttyUSB3";
    hostile.usb = true;
    hostile.vendor_id = 0x1a86;
    hostile.product_id = 0x7523;
    hostile.product = "\x1b]0;owned\x07\x1b"
                      "c";
    hostile.holders = {{9, "a\x0e"}};
    EXPECT_EQ(platform::format_port(hostile),
              "/dev/ttyUSB3: USB 1a86:7523 ?]0;owned??c, held by process 9 (a?)");
}

TEST(FailureHints, PermissionDeniedSaysWhichGroupAndWhatToDo) {
    const std::string dev = "/dev/ttyUSB0";
    const struct {
        platform::access_facts facts;
        const char* line;
    } cases[] = {
        {{"dialout", "ana", true, false, false, "", false},
         "/dev/ttyUSB0 belongs to group dialout, and ana is not in it: sudo usermod -aG dialout "
         "$USER, then log in again.\n"},
        {{"dialout", "ana", true, false, true, "", false},
         "ana joined group dialout, which owns /dev/ttyUSB0, after this session began: log in "
         "again.\n"},
        {{"dialout", "ana", false, true, true, "", false},
         "ana is in group dialout, which owns /dev/ttyUSB0, but the group may not read and write "
         "it: sudo chmod g+rw /dev/ttyUSB0.\n"},
        {{"dialout", "ana", true, true, true, "", false},
         "ana is in group dialout, which owns /dev/ttyUSB0; something else refuses the access (an "
         "access control list or a security module).\n"},
        {{"", "ana", true, false, false, "", false},
         "Ask the device's owner or an administrator for read and write access to "
         "/dev/ttyUSB0.\n"},
        // A device only its owner may open (mode 0600): joining its group cannot help.
        {{"root", "ana", false, false, false, "root", false},
         "/dev/ttyUSB0 belongs to root, and only root may open it.\n"},
        {{"bench", "ana", false, false, true, "olga", false},
         "/dev/ttyUSB0 belongs to olga, and only olga or root may open it.\n"},
        {{"", "ana", false, false, false, "olga", false},
         "/dev/ttyUSB0 belongs to olga, and only olga or root may open it.\n"},
        // Everybody may read and write it, or the user is in the group already: the owner's
        // mode is not what refuses it.
        {{"root", "ana", false, false, false, "root", true},
         "/dev/ttyUSB0 belongs to group root, and ana is not in it: sudo usermod -aG root $USER, "
         "then log in again.\n"},
        {{"dialout", "ana", false, true, true, "root", false},
         "ana is in group dialout, which owns /dev/ttyUSB0, but the group may not read and write "
         "it: sudo chmod g+rw /dev/ttyUSB0.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(platform::permission_hint(dev, c.facts), c.line);
    }
}

TEST(FailureHints, BusyNamesTheHolderAndTheServicesThatGrabPorts) {
    const std::string dev = "/dev/ttyUSB0";
    const struct {
        std::vector<port_holder> holders;
        const char* line;
    } cases[] = {
        {{}, "Another program has /dev/ttyUSB0 open (sudo fuser -v /dev/ttyUSB0 shows which).\n"},
        {{{4242, "minicom"}}, "Held by process 4242 (minicom): close it and try again.\n"},
        {{{70, "screen"}, {71, ""}},
         "Held by processes 70 (screen), 71: close them and try again.\n"},
        {{{812, "ModemManager"}},
         "Held by process 812 (ModemManager): ModemManager probes new serial ports for modems; "
         "stop it (sudo systemctl stop ModemManager) or remove it.\n"},
        {{{900, "brltty"}},
         "Held by process 900 (brltty): brltty takes USB serial adapters for braille displays; "
         "remove it (sudo apt-get remove brltty) unless one is in use.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(platform::busy_hint(dev, c.holders), c.line);
    }
}

TEST(FailureHints, MissingDeviceNamesThePortsThatExist) {
    fake_root root;
    ASSERT_NO_FATAL_FAILURE(build_bench(root));
    EXPECT_EQ(platform::missing_device_hint(platform::list_ports({root.path()})),
              "Serial ports here: /dev/ttyACM0, /dev/ttyS0, /dev/ttyUSB0 (vantrel -l tells "
              "more).\n");
    EXPECT_EQ(platform::missing_device_hint({}), "This machine has no serial port.\n");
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

// --- The hints as the platform layer prints them ------------------------------

// The console text of a refused open in a child process that first runs prepare (which returns
// false when it cannot set itself up); nullopt when that child could not be made.
std::optional<std::string> console_of_open(const std::string& path,
                                           const std::function<bool()>& prepare) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    test::unique_fd out_read(out[0]), out_write(out[1]);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!prepare() || dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(3);
        }
        const bool opened = platform::native_host().open_port(path.c_str()) != nullptr;
        std::fflush(stdout);
        _exit(opened ? 1 : 0);
    }
    out_write.reset();
    const std::string console = test::read_to_end(out_read.get(), 10s);
    const test::exit_status status = test::reap(pid, 5s);
    if (!status.exited || status.code == 3) {
        return std::nullopt;
    }
    EXPECT_EQ(status.code, 0) << "the port opened";
    return console;
}

// A real pseudo-terminal locked by another process, whose name the hint gives.
TEST(OpenFailureHints, BusyPortNamesTheProcessThatHoldsIt) {
    for (const char* holder_name : {"minicom", "ModemManager"}) {
        SCOPED_TRACE(holder_name);
        test::pty_pair pty;
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        test::unique_fd ready_read(ready[0]), ready_write(ready[1]);
        std::fflush(nullptr);
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_NAME, holder_name);
            const test::unique_fd fd = pty.open_slave();
            const char ok = fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) {
                _exit(1);
            }
            pause(); // holds the port until killed
            _exit(0);
        }
        ready_write.reset();
        ASSERT_EQ(test::read_bytes(ready_read.get(), 1, 5s), "1");

        const auto console = console_of_open(pty.slave_path(), [] { return true; });
        kill(holder, SIGKILL);
        test::reap(holder, 5s);
        ASSERT_TRUE(console.has_value());
        EXPECT_EQ(*console, "Cannot open " + pty.slave_path() +
                                ": Device or resource busy (error 16).\n" +
                                platform::busy_hint(pty.slave_path(),
                                                    {{static_cast<long>(holder), holder_name}}));
    }
}

// Opens run as the user "nobody" without any group (skipped where the test cannot switch users).
class OpenAsNobody : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the open as another user";
        }
        const struct passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "no user nobody";
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }

    // The console of the tool's open of path as nobody.
    std::optional<std::string> console_of_open_as_nobody(const std::string& path) const {
        return console_of_open(path, [uid = uid_, gid = gid_] {
            return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
        });
    }

    test::pty_pair pty_;

  private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A user without the terminal's group: the pseudo-terminal's own group (tty) may read and write
// it; "nobody" is not in that group.
TEST_F(OpenAsNobody, PermissionDeniedNamesTheGroupTheUserLacks) {
    struct stat info {};
    ASSERT_EQ(stat(pty_.slave_path().c_str(), &info), 0);
    ASSERT_EQ(chmod(pty_.slave_path().c_str(), 0660), 0);
    const struct group* owner = getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string group = owner->gr_name;

    const auto console = console_of_open_as_nobody(pty_.slave_path());
    ASSERT_TRUE(console.has_value());
    EXPECT_EQ(*console, "Cannot open " + pty_.slave_path() + ": Permission denied (error 13).\n" +
                            pty_.slave_path() + " belongs to group " + group +
                            ", and nobody is not in it: sudo usermod -aG " + group +
                            " $USER, then log in again.\n");
}

// A device that only its owner, root, may open (mode 0600): the hint says so, and gives no
// group to join, which could not help.
TEST_F(OpenAsNobody, DeviceOnlyRootMayOpenSaysSo) {
    ASSERT_EQ(chown(pty_.slave_path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty_.slave_path().c_str(), 0600), 0);

    const auto console = console_of_open_as_nobody(pty_.slave_path());
    ASSERT_TRUE(console.has_value());
    EXPECT_EQ(*console, "Cannot open " + pty_.slave_path() + ": Permission denied (error 13).\n" +
                            pty_.slave_path() + " belongs to root, and only root may open it.\n");
}

} // namespace
