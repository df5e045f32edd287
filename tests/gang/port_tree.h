// A folder that stands for "/" to the port lister (orlik-gang --ports-root): sysfs devices and
// their relative links, device files and processes that hold ports, as a Linux machine has them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace test {

class port_tree {
  public:
    explicit port_tree(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_);
    }

    std::string path() const { return root_.string(); }

    // A USB serial adapter on the hub's port `bus` ("1-4") with its terminal `name`.
    void usb_port(const std::string& bus, const std::string& name) const {
        const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + bus;
        const std::string serial = usb + "/" + bus + ":1.0/" + name;
        device(usb, "usb", "usb");
        file(usb + "/idVendor", "0403\n");
        file(usb + "/idProduct", "6001\n");
        file(usb + "/manufacturer", "FTDI\n");
        file(usb + "/product", "FT232R USB UART\n");
        device(usb + "/" + bus + ":1.0", "usb", "ftdi_sio");
        device(serial, "usb-serial", "ftdi_sio");
        link(serial + "/tty/" + name + "/device", serial);
        link("/sys/class/tty/" + name, serial + "/tty/" + name);
        file("/dev/" + name, "");
    }

    // A 16550 on the PnP bus behind the serial core's port devices: not a USB port.
    void uart_port(const std::string& name) const {
        const std::string pnp = "/sys/devices/pnp0/00:05";
        device(pnp, "pnp", "serial");
        device(pnp + "/00:05:0", "serial-base", "ctrl");
        device(pnp + "/00:05:0/00:05:0.0", "serial-base", "port");
        link("/sys/class/tty/" + name + "/device", pnp + "/00:05:0/00:05:0.0");
        file("/sys/class/tty/" + name + "/type", "4\n"); // PORT_16550A
        file("/dev/" + name, "");
    }

    // A process that has `device` open.
    void holder(long pid, const std::string& command, const std::string& device) const {
        const std::string proc = "/proc/" + std::to_string(pid);
        file(proc + "/comm", command + "\n");
        std::filesystem::create_directories(at(proc + "/fd"));
        std::filesystem::create_symlink(device, at(proc + "/fd/3"));
    }

  private:
    std::filesystem::path at(const std::string& inside) const {
        return root_ / std::filesystem::path(inside).relative_path();
    }
    void file(const std::string& inside, const std::string& text) const {
        std::filesystem::create_directories(at(inside).parent_path());
        std::ofstream(at(inside)) << text;
    }
    // A link made relative, as sysfs makes them, so that it resolves inside the tree.
    void link(const std::string& inside, const std::string& target) const {
        std::filesystem::create_directories(at(inside).parent_path());
        std::filesystem::create_directories(at(target));
        std::filesystem::create_symlink(
            std::filesystem::relative(at(target), at(inside).parent_path()), at(inside));
    }
    void device(const std::string& inside, const std::string& subsystem,
                const std::string& driver) const {
        std::filesystem::create_directories(at(inside));
        if (!std::filesystem::exists(at(inside + "/subsystem"), ignored_)) {
            link(inside + "/subsystem", "/sys/bus/" + subsystem);
        }
        if (!std::filesystem::exists(at(inside + "/driver"), ignored_)) {
            link(inside + "/driver", "/sys/bus/" + subsystem + "/drivers/" + driver);
        }
    }

    std::filesystem::path root_;
    mutable std::error_code ignored_;
};

} // namespace test
