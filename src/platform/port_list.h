// The serial ports of the machine, for the operator who asks which port the board is on, and the
// facts behind the hints that follow a failed open: who holds a port, who may open it. The lister
// is an OS seam like the rest of this folder: posix_port_list.cpp walks sysfs, /dev/serial/by-id
// and /proc; win32_port_list.cpp reads the registry and SetupAPI. It returns facts only: the text
// of the list and of the hints is made in ports/, the same on both systems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A process that has the port open or locked.
struct port_holder {
    long pid = 0;
    std::string name; // its command name, empty when the system does not tell it
};

struct port_info {
    std::string name;        // what to give to -c: "/dev/ttyUSB0", "COM3"
    std::string stable_name; // "/dev/serial/by-id/...", empty where there is none
    std::string driver;      // "ftdi_sio", "serial", "Serial"; empty when unknown
    std::string description; // the system's display name (Windows), else empty
    bool usb = false;        // the USB fields below are known
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string serial_number;
    std::vector<port_holder> holders;
};

// Where the lister looks. An empty root is the machine itself; a folder stands for "/" with
// sys/, dev/ and proc/ inside, so that tests point the lister at a tree of their own. The
// names in the results are always the machine's ("/dev/ttyUSB0"), never prefixed with root.
struct lister_roots {
    std::string root;
};

// Every serial port of the machine, sorted by name. Linux: the terminals under sys/class/tty
// with a device behind them (ttyS ports only where a real UART answers), their by-id links and
// the processes that hold them. Windows: the COM ports the system knows (roots unused).
std::vector<port_info> list_ports(const lister_roots& roots = {});

// The processes that have the device open or locked (Linux: /proc/locks and /proc/*/fd);
// device is a path as given to -c, symbolic links allowed. None where the system does not tell
// which process holds a port (Windows).
std::optional<std::vector<port_holder>> find_holders(const lister_roots& roots,
                                                     const std::string& device);

// What the permission check found about the device and the user.
struct access_facts {
    std::string group;            // the group that owns the device; empty when unknown
    std::string user;             // the user's name; empty when unknown
    bool group_lets_rw = true;    // the device's mode gives its group read and write
    bool in_group_now = false;    // this process has the group
    bool listed_in_group = false; // the system's group list has the user in it
    std::string owner;            // the user that owns the device; empty when unknown
    bool others_let_rw = false;   // the device's mode gives everybody read and write
};

// The facts for a device (Linux: its owner group, the user's groups in etc/group under root
// or, at the machine's root, as the system's name services give them).
access_facts gather_access_facts(const lister_roots& roots, const std::string& device);

} // namespace platform
