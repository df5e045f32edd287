// The serial ports of a Linux machine, found the way the kernel shows them: the terminals under
// /sys/class/tty that have a device behind them, their driver and USB ancestor in sysfs, the
// stable links under /dev/serial/by-id, and the processes that hold them from /proc/locks and
// /proc/*/fd. Every path is taken under the lister's root, so that tests point it at a tree of
// their own; a plain walk of these files (rather than a library) is what makes that possible,
// and it needs nothing on the machine beyond the kernel's own files.
#include "platform/port_list.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace platform {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs or proc file, without its ending; empty when unreadable.
std::string read_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string link_name(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.filename().string();
}

// A path of the machine ("/dev/ttyUSB0") as it lies under the lister's root.
fs::path under(const lister_roots& roots, const std::string& path) {
    return roots.root.empty() ? fs::path(path)
                              : fs::path(roots.root) / fs::path(path).relative_path();
}

// The device a path stands for, its links resolved, as a path of the machine: what the kernel
// shows as the target of an open descriptor.
std::string resolved_device(const lister_roots& roots, const std::string& device) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(under(roots, device), error);
    if (error) {
        return device;
    }
    if (roots.root.empty()) {
        return real.string();
    }
    const fs::path root = fs::weakly_canonical(roots.root, error);
    const fs::path inside = real.lexically_relative(root);
    if (error || inside.empty() || *inside.begin() == "..") {
        return device;
    }
    return (fs::path("/") / inside).string();
}

bool is_number(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Who holds what: the descriptors of every process this user may look at, and the file locks
// of the whole machine.
class holder_index {
  public:
    explicit holder_index(const lister_roots& roots) : roots_(roots) {
        std::error_code error;
        for (const auto& process : fs::directory_iterator(under(roots, "/proc"), error)) {
            const std::string pid = process.path().filename().string();
            if (!is_number(pid)) {
                continue;
            }
            std::error_code fd_error;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
                std::error_code link_error;
                const fs::path target = fs::read_symlink(fd.path(), link_error);
                if (!link_error) {
                    add(open_files_[target.string()], std::stol(pid));
                }
            }
        }
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the holder's id and the locked file
        // as major:minor (hexadecimal) of its file system and its inode number. Lines with
        // "->" are processes waiting for a lock, not holding one.
        std::ifstream locks(under(roots, "/proc/locks"));
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream words(line);
            std::string number, kind, mode, access, pid, file;
            if (!(words >> number >> kind >> mode >> access >> pid >> file) || kind == "->" ||
                !is_number(pid)) {
                continue;
            }
            add(locks_[file], std::stol(pid));
        }
    }

    std::vector<port_holder> holders(const std::string& device) const {
        const std::string real = resolved_device(roots_, device);
        std::vector<long> pids;
        if (const auto found = open_files_.find(real); found != open_files_.end()) {
            pids = found->second;
        }
        struct stat info {};
        if (stat(under(roots_, real).c_str(), &info) == 0) {
            char file[64];
            std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev),
                          minor(info.st_dev), static_cast<unsigned long long>(info.st_ino));
            if (const auto found = locks_.find(file); found != locks_.end()) {
                for (const long pid : found->second) {
                    add(pids, pid);
                }
            }
        }
        std::sort(pids.begin(), pids.end());
        std::vector<port_holder> result;
        for (const long pid : pids) {
            result.push_back(
                {pid, read_line(under(roots_, "/proc/" + std::to_string(pid) + "/comm"))});
        }
        return result;
    }

  private:
    static void add(std::vector<long>& pids, long pid) {
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }

    lister_roots roots_;
    std::map<std::string, std::vector<long>> open_files_;
    std::map<std::string, std::vector<long>> locks_;
};

// A ttyS terminal exists for every port the 8250 driver was built for; only those with a UART
// behind them are ports. The kernel tells the UART's type (0: none) in the terminal's "type"
// attribute, or, on kernels without it, through TIOCGSERIAL.
bool has_uart(const lister_roots& roots, const fs::path& tty, const std::string& name) {
    const std::string type = read_line(tty / "type");
    if (!type.empty()) {
        return type != "0";
    }
#ifdef __linux__
    if (roots.root.empty()) {
        const int fd = open(("/dev/" + name).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return true; // it exists; whether it answers is for the open to tell
        }
        struct serial_struct serial {};
        const bool unknown = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type == PORT_UNKNOWN;
        close(fd);
        return !unknown;
    }
#else
    (void)roots;
    (void)name;
#endif
    return true;
}

// The driver that serves the port: the device behind the terminal, or above the serial core's
// own port and controller devices (subsystem "serial-base") that newer kernels put between.
std::string driver_of(const fs::path& device) {
    fs::path at = device;
    for (int depth = 0; depth < 4 && at.has_relative_path(); ++depth, at = at.parent_path()) {
        if (link_name(at / "subsystem") == "serial-base") {
            continue;
        }
        return link_name(at / "driver");
    }
    return {};
}

// The USB device above a USB serial adapter's interface: the first ancestor with the ids.
void read_usb(const fs::path& device, port_info& port) {
    for (fs::path at = device; at.has_relative_path(); at = at.parent_path()) {
        if (!present(at / "idVendor") || !present(at / "idProduct")) {
            continue;
        }
        try {
            port.vendor_id =
                static_cast<std::uint16_t>(std::stoul(read_line(at / "idVendor"), nullptr, 16));
            port.product_id =
                static_cast<std::uint16_t>(std::stoul(read_line(at / "idProduct"), nullptr, 16));
        } catch (const std::exception&) {
            return;
        }
        port.usb = true;
        port.manufacturer = read_line(at / "manufacturer");
        port.product = read_line(at / "product");
        port.serial_number = read_line(at / "serial");
        return;
    }
}

// "ttyS10" after "ttyS9": the name's letters, then its number.
bool port_order(const port_info& a, const port_info& b) {
    const auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) {
            --digits;
        }
        const std::string number = name.substr(digits);
        return std::make_pair(name.substr(0, digits),
                              number.empty() || number.size() > 9 ? 0L : std::stol(number));
    };
    return split(a.name) < split(b.name);
}

} // namespace

std::vector<port_info> list_ports(const lister_roots& roots) {
    // The stable names: /dev/serial/by-id/NAME -> ../../ttyUSB0.
    std::map<std::string, std::string> by_id;
    std::error_code error;
    const fs::path links = under(roots, "/dev/serial/by-id");
    for (const auto& link : fs::directory_iterator(links, error)) {
        const std::string target = link_name(link.path());
        if (!target.empty()) {
            by_id.emplace(target, "/dev/serial/by-id/" + link.path().filename().string());
        }
    }

    const holder_index index(roots);
    std::vector<port_info> ports;
    for (const auto& tty : fs::directory_iterator(under(roots, "/sys/class/tty"), error)) {
        const std::string name = tty.path().filename().string();
        std::error_code device_error;
        const fs::path device = fs::canonical(tty.path() / "device", device_error);
        if (device_error) {
            continue; // a virtual terminal, a pseudo-terminal master, the console
        }
        if (name.rfind("ttyS", 0) == 0 && !has_uart(roots, tty.path(), name)) {
            continue;
        }
        port_info port;
        port.name = "/dev/" + name;
        port.driver = driver_of(device);
        read_usb(device, port);
        if (const auto found = by_id.find(name); found != by_id.end()) {
            port.stable_name = found->second;
        }
        port.holders = index.holders(port.name);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), port_order);
    return ports;
}

std::optional<std::vector<port_holder>> find_holders(const lister_roots& roots,
                                                     const std::string& device) {
    return holder_index(roots).holders(device);
}

namespace {

// The name of a user: from the tree's own user list ("root:x:0:0:..."), or at the machine's
// root as the system's name services give it; empty when unknown.
std::string owner_name(const lister_roots& roots, uid_t uid) {
    if (roots.root.empty()) {
        const struct passwd* entry = getpwuid(uid);
        return entry != nullptr ? entry->pw_name : "";
    }
    std::ifstream list(under(roots, "/etc/passwd"));
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream parts(line);
        std::string name, password, id;
        if (std::getline(parts, name, ':') && std::getline(parts, password, ':') &&
            std::getline(parts, id, ':') && is_number(id) &&
            std::stoul(id) == static_cast<unsigned long>(uid)) {
            return name;
        }
    }
    return "";
}

} // namespace

access_facts gather_access_facts(const lister_roots& roots, const std::string& device) {
    access_facts facts;
    struct stat info {};
    if (stat(under(roots, device).c_str(), &info) != 0) {
        return facts;
    }
    facts.group_lets_rw = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    facts.others_let_rw = (info.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
    facts.owner = owner_name(roots, info.st_uid);
    const gid_t group = info.st_gid;

    facts.in_group_now = getegid() == group;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count) {
        facts.in_group_now =
            facts.in_group_now || std::find(groups.begin(), groups.end(), group) != groups.end();
    }

    const struct passwd* user = getpwuid(geteuid());
    gid_t user_group = 0;
    if (user != nullptr) {
        facts.user = user->pw_name;
        user_group = user->pw_gid;
    }
    if (!roots.root.empty()) {
        // The tree's own group list: "dialout:x:20:alice,bob".
        std::ifstream list(under(roots, "/etc/group"));
        std::string line;
        while (std::getline(list, line)) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) {
                fields.push_back(field);
            }
            if (fields.size() < 3 || !is_number(fields[2]) ||
                std::stoul(fields[2]) != static_cast<unsigned long>(group)) {
                continue;
            }
            facts.group = fields[0];
            facts.listed_in_group = user_group == group;
            std::istringstream members(fields.size() > 3 ? fields[3] : "");
            for (std::string member; std::getline(members, member, ',');) {
                facts.listed_in_group = facts.listed_in_group || member == facts.user;
            }
        }
        return facts;
    }
    if (const struct group* entry = getgrgid(group); entry != nullptr) {
        facts.group = entry->gr_name;
    }
    if (user != nullptr) {
        // The groups a new login of this user gets.
        int listed = 64;
        std::vector<gid_t> login_groups(static_cast<std::size_t>(listed));
        if (getgrouplist(user->pw_name, user->pw_gid, login_groups.data(), &listed) < 0) {
            login_groups.resize(static_cast<std::size_t>(listed));
            getgrouplist(user->pw_name, user->pw_gid, login_groups.data(), &listed);
        }
        login_groups.resize(static_cast<std::size_t>(std::max(listed, 0)));
        facts.listed_in_group =
            std::find(login_groups.begin(), login_groups.end(), group) != login_groups.end();
    }
    return facts;
}

} // namespace platform
