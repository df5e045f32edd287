// The name of a USB serial port's slot: its physical place, the USB topology path as
// /dev/serial/by-path names it ("pci-0000:00:1d.0-usb-0:1.4:1.0-port0"), taken from where sysfs
// places the terminal's device, so that no udev is needed. The same adapter plugged into the
// same hub port gets the same name whatever its ttyUSBn number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gang {

// device_path: the real sysfs path of a terminal's device, for a USB serial converter its port
// ("/sys/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1.4/2-1.4:1.0/ttyUSB0"), for a CDC ACM
// modem its interface (".../2-1.4/2-1.4:1.0"). port_number: the converter port's number; a
// converter port without one is port 0. Empty where the device is not on USB.
std::string usb_slot_name(std::string_view device_path, std::optional<int> port_number);

// The file name of a board's console: NAME.txt. Where Windows names are in force, a name that
// Windows keeps for a device whatever its extension (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to
// LPT9, in any case) would open that device, "COM5.txt" the port itself: it becomes
// NAME-console.txt.
std::string console_file_name(const std::string& name, bool windows_names);

} // namespace gang
