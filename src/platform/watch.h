// What orlik-gang --watch needs from the system to see ports come and go and to take a key
// without Enter: folder change notices, glob patterns, the sysfs facts of a USB terminal, a file
// replaced in one step, and the terminal's key mode. Linux: posix_watch.cpp. Windows
// (win32_watch.cpp): there are no notices; the ports are the COM names of the system's list,
// polled, and a pattern matches those names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether the ports are watched by polling the system's list of ports (Windows), not by the
// notices of their folder, and are named by COM names.
#ifdef _WIN32
inline constexpr bool ports_are_polled = true;
#else
inline constexpr bool ports_are_polled = false;
#endif

// Change notices of a few folders (Linux: inotify), closed with the object. Its descriptor
// becomes readable when an entry of a watched folder is made, removed or renamed.
class folder_watch {
  public:
    folder_watch();
    ~folder_watch();
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;

    bool ok() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    // Adds a folder; the system error number, or 0.
    int add(const std::string& folder);
    // Reads the notices that wait, without waiting; whether there were any.
    bool drain();

  private:
    int descriptor_ = -1;
};

// The paths that match a glob pattern, sorted; none when nothing matches.
std::vector<std::string> glob_paths(const std::string& pattern);

// Whether a path leads to something (symbolic links followed).
bool path_resolves(const std::string& path);

// The device behind a terminal of the machine, as sysfs places it: the real path of
// sys/class/tty/NAME/device under root (with root taken off again, "/sys/devices/..."), and the
// port number of a USB serial converter's port ("port_number"), where it has one.
struct tty_device {
    std::string path;
    std::optional<int> port_number;
};
std::optional<tty_device> find_tty_device(const std::string& root, const std::string& tty_name);

// The place of a COM port's device as Windows tells it: the first of its location paths
// ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)"), the same whatever COM number the device
// gets. Empty where the system tells none (Wine), and on Linux, where find_tty_device tells it.
std::string port_place(const std::string& com_name);

// Writes text to FILE.tmp-<pid> in FILE's folder, flushes it to the disk and renames it over
// FILE, so that a reader sees the old file or the new one whole. The system error number, or 0.
int replace_file(const std::string& path, const std::string& text);

// Standard input's terminal in non-canonical mode without echo, so that one key is read as it
// is pressed; the settings it had are put back when the object ends. Nothing where standard
// input is not a terminal.
class key_mode {
  public:
    key_mode();
    ~key_mode();
    key_mode(const key_mode&) = delete;
    key_mode& operator=(const key_mode&) = delete;

    bool active() const { return saved_ != nullptr; }
    // A descriptor that becomes readable with a key (Linux: standard input); -1 where keys are
    // looked for on each wake-up instead (Windows).
    int descriptor() const;
    // A key that waits, without waiting; none when there is none.
    std::optional<char> read_key();

  private:
    struct saved_settings; // the terminal's settings as they were
    std::unique_ptr<saved_settings> saved_;
};

// Whether standard input is a terminal.
bool input_is_terminal();

} // namespace platform
