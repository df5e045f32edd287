/*
 * Linux side of the watch interface: inotify change notices for folders, glob matching, sysfs
 * lookup of a terminal's device, replacing a file in one step, and a raw key mode on standard
 * input. folder_watch and key_mode each expose a descriptor that becomes readable, so both can be
 * waited on together, then emptied with drain or read_key. Nothing here keeps state beyond those
 * two objects.
 */
#include "platform/watch.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

// If inotify_init1 fails, descriptor_ stays negative: ok() is false and add answers EBADF.
folder_watch::folder_watch() : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

folder_watch::~folder_watch() {
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

int folder_watch::add(const std::string& folder) {
    if (descriptor_ < 0) {
        return EBADF;
    }
    // Made, removed and renamed entries: a link a board puts up, a device node udev makes.
    const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
    // The watch descriptor is dropped, because drain only counts notices and never matches them to
    // a folder.
    return inotify_add_watch(descriptor_, folder.c_str(), mask) < 0 ? errno : 0;
}

bool folder_watch::drain() {
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so once the queue is empty read fails with EAGAIN and the
    // loop ends; the event bytes themselves are thrown away.
    for (;;) {
        const ssize_t n = read(descriptor_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return any;
        }
        any = true;
    }
}

std::vector<std::string> glob_paths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    // A pattern with no match makes glob fail, which leaves the list empty rather than holding the
    // pattern itself.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            paths.emplace_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    return paths; // glob sorts them
}

bool path_resolves(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::optional<tty_device> find_tty_device(const std::string& root, const std::string& tty_name) {
    // An empty root and "/" both mean the machine's own root, so no prefix is added.
    const std::string base = root.empty() || root == "/" ? "" : root;
    char real[PATH_MAX];
    const std::string link = base + "/sys/class/tty/" + tty_name + "/device";
    if (realpath(link.c_str(), real) == nullptr) {
        return std::nullopt;
    }
    tty_device device;
    device.path = real;
    if (!base.empty()) {
        char real_base[PATH_MAX];
        if (realpath(base.c_str(), real_base) == nullptr) {
            return std::nullopt;
        }
        const std::string prefix = real_base;
        // Both paths are resolved first, so a root reached through links still compares. The
        // trailing "/" keeps root /tmp/t from matching /tmp/tt/...; /tmp/t/sys/devices/x becomes
        // /sys/devices/x.
        if (device.path.rfind(prefix + "/", 0) != 0) {
            return std::nullopt;
        }
        device.path.erase(0, prefix.size());
    }
    // This reads the real path, under root. A missing or unparsable file leaves port_number empty.
    std::ifstream number(std::string(real) + "/port_number");
    int value = 0;
    if (number >> value) {
        device.port_number = value;
    }
    return device;
}

int replace_file(const std::string& path, const std::string& text) {
    // The temporary file sits in FILE's folder, so the rename stays on one file system. The pid
    // keeps two processes from sharing a temporary.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync runs before rename, so the new bytes are on disk before the name points at them.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // On any failure the temporary is removed and FILE is left untouched.
    if (error != 0) {
        unlink(temporary.c_str());
    }
    return error;
}

struct key_mode::saved_settings {
    termios settings{};
};

key_mode::key_mode() {
    termios now{};
    // Without a terminal, saved_ stays null: active() is false and read_key always gives none.
    if (isatty(0) == 0 || tcgetattr(0, &now) != 0) {
        return;
    }
    auto saved = std::make_unique<saved_settings>();
    saved->settings = now;
    // One key at a time, without echo; the signal keys (Ctrl-C) stay as they are.
    now.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With VMIN and VTIME both 0, read returns at once with 0 bytes when no key waits.
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &now) != 0) {
        return;
    }
    // saved_ is set only after tcsetattr succeeds, so the destructor restores only settings that
    // were actually changed.
    saved_ = std::move(saved);
}

key_mode::~key_mode() {
    if (saved_) {
        tcsetattr(0, TCSANOW, &saved_->settings);
    }
}

std::optional<char> key_mode::read_key() {
    if (!saved_) {
        return std::nullopt;
    }
    char key = 0;
    // Both 0 (no key) and -1 (error) give none.
    const ssize_t n = read(0, &key, 1);
    if (n == 1) {
        return key;
    }
    return std::nullopt;
}

// Empty on Linux, where find_tty_device places a port.
std::string port_place(const std::string& /*com_name*/) {
    return {};
}

// 0 is standard input, which is readable when a key waits.
int key_mode::descriptor() const {
    return active() ? 0 : -1;
}

bool input_is_terminal() {
    return isatty(0) != 0;
}

} // namespace platform
