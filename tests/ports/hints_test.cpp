// The hints after a failed open, and the console text of a refused open: from the report's facts,
// and after real refused opens of pseudo-terminals (locked by another process, or opened by a
// user who may not).
#include "platform/platform.h"
#include "platform/port_list.h"
#include "platform/pty_pair.h"
#include "ports/hints.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <vector>

namespace {

using platform::port_holder;
using namespace std::chrono_literals;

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
        EXPECT_EQ(ports::permission_hint(dev, c.facts), c.line);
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
        EXPECT_EQ(ports::busy_hint(dev, c.holders), c.line);
    }
}

// A port's name comes from the system: no terminal control reaches the console through it.
TEST(FailureHints, MissingDeviceKeepsThePortNamesPrintable) {
    std::vector<platform::port_info> found(2);
    found[0].name = "/dev/ttyACM0";
    found[1].name = "COM\x1b";
    EXPECT_EQ(ports::missing_device_hint(found),
              "Serial ports here: /dev/ttyACM0, COM? (vantrel -l tells more).\n");
}

// The first line gives the name, the device it stood for where that is another one, the system's
// message and its number; the hint follows for the kinds that have one.
TEST(OpenFailureText, SaysTheDeviceTriedTheSystemsReasonAndTheHintOfItsKind) {
    struct text_case {
        const char* label;
        const char* name;
        const char* device;
        platform::open_outcome outcome;
        int error;
        std::string text;
    };
    const std::string missing_hint = ports::missing_device_hint(platform::list_ports());
    const text_case cases[] = {
        {"port name", "COM3", "/dev/ttyS2", platform::open_outcome::missing, ENOENT,
         "Cannot open COM3 (/dev/ttyS2): No such file or directory (error 2).\n" + missing_hint},
        {"path", "/dev/gone", "/dev/gone", platform::open_outcome::missing, ENOENT,
         "Cannot open /dev/gone: No such file or directory (error 2).\n" + missing_hint},
        {"not a terminal", "/dev/null", "/dev/null", platform::open_outcome::other, ENOTTY,
         "Cannot open /dev/null: Inappropriate ioctl for device (error 25).\n"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.label);
        platform::open_report report;
        report.outcome = c.outcome;
        report.device = c.device;
        report.error = c.error;
        report.message = std::strerror(c.error);
        EXPECT_EQ(ports::open_failure_text(c.name, report), c.text);
    }
}

// --- The text of real refused opens ------------------------------------------

// The console text of a refused open in a child process that first runs prepare (which returns
// false when it cannot set itself up), made there (the hint's facts are the child's own); nullopt
// when that child could not be made.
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
        const platform::open_report report = platform::native_host().open_port(path.c_str());
        const std::string text = ports::open_failure_text(path.c_str(), report);
        const bool written =
            write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(report.port != nullptr ? 1 : written ? 0 : 4);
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
                                ports::busy_hint(pty.slave_path(),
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
