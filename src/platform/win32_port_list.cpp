// The serial ports of a Windows machine: the COM ports in the registry's device map
// (HARDWARE\DEVICEMAP\SERIALCOMM, which every serial driver fills, and which Wine fills with the
// ports it maps), with what SetupAPI tells of the devices of the Ports class: the display name,
// the maker and, for USB adapters, the ids and the serial number. Windows does not tell which
// process holds a port: the holders stay empty, and find_holders says that it cannot tell.
#include "platform/port_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <windows.h>
// After windows.h, which they build on.
#include <setupapi.h>

namespace platform {

namespace {

// The setup class of serial and parallel ports (GUID_DEVCLASS_PORTS), spelt out so that no
// GUID library has to be linked.
const GUID ports_class = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string registry_string(HKEY key, const char* value) {
    char text[256];
    DWORD type = 0;
    DWORD size = sizeof text - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    text[std::min<DWORD>(size, sizeof text - 1)] = '\0';
    return text;
}

std::string device_property(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    char text[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, property, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                           nullptr)) {
        return {};
    }
    text[sizeof text - 1] = '\0';
    return text; // a REG_MULTI_SZ gives its first string
}

// "USB\VID_0403&PID_6001\A5XK3RJT": the ids from the hardware id, the serial number from the
// instance id where the device gave one (an id that Windows made up holds a '&').
void read_usb(const std::string& instance, port_info& port) {
    const auto hex_after = [&instance](const char* mark, std::uint16_t& value) {
        const std::size_t at = instance.find(mark);
        if (at == std::string::npos) {
            return false;
        }
        value = static_cast<std::uint16_t>(std::strtoul(instance.c_str() + at + 4, nullptr, 16));
        return true;
    };
    if (instance.rfind("USB\\", 0) != 0 || !hex_after("VID_", port.vendor_id) ||
        !hex_after("PID_", port.product_id)) {
        return;
    }
    port.usb = true;
    const std::size_t last = instance.rfind('\\');
    const std::string tail = instance.substr(last + 1);
    if (last > 4 && tail.find('&') == std::string::npos) {
        port.serial_number = tail;
    }
}

port_info& port_named(std::vector<port_info>& ports, const std::string& name) {
    for (port_info& port : ports) {
        if (_stricmp(port.name.c_str(), name.c_str()) == 0) {
            return port;
        }
    }
    ports.push_back({});
    ports.back().name = name;
    return ports.back();
}

// "COM10" after "COM9".
bool port_order(const port_info& a, const port_info& b) {
    const auto number = [](const std::string& name) {
        return name.size() > 3 ? std::strtoul(name.c_str() + 3, nullptr, 10) : 0ul;
    };
    return number(a.name) != number(b.name) ? number(a.name) < number(b.name) : a.name < b.name;
}

} // namespace

std::vector<port_info> list_ports(const lister_roots&) {
    std::vector<port_info> ports;

    // 1. The device map: "\Device\Serial0" = "COM1"; the driver's device name without its
    // number stands for the driver.
    HKEY map;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map) ==
        ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            char device[256];
            DWORD device_size = sizeof device;
            char name[64];
            DWORD name_size = sizeof name - 1;
            DWORD type = 0;
            const LONG result = RegEnumValueA(map, index, device, &device_size, nullptr, &type,
                                              reinterpret_cast<BYTE*>(name), &name_size);
            if (result == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (result != ERROR_SUCCESS || type != REG_SZ) {
                continue;
            }
            name[std::min<DWORD>(name_size, sizeof name - 1)] = '\0';
            std::string driver = device;
            if (driver.rfind("\\Device\\", 0) == 0) {
                driver.erase(0, 8);
            }
            while (!driver.empty() && std::isdigit(static_cast<unsigned char>(driver.back()))) {
                driver.pop_back();
            }
            port_named(ports, name).driver = driver;
        }
        RegCloseKey(map);
    }

    // 2. The present devices of the Ports class, by their "PortName".
    HDEVINFO devices = SetupDiGetClassDevsA(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (devices != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
            HKEY key =
                SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key == INVALID_HANDLE_VALUE) {
                continue;
            }
            const std::string name = registry_string(key, "PortName");
            RegCloseKey(key);
            if (name.rfind("COM", 0) != 0) {
                continue; // a printer port
            }
            port_info& port = port_named(ports, name);
            port.description = device_property(devices, device, SPDRP_FRIENDLYNAME);
            port.manufacturer = device_property(devices, device, SPDRP_MFG);
            char instance[512];
            if (SetupDiGetDeviceInstanceIdA(devices, &device, instance, sizeof instance, nullptr)) {
                read_usb(instance, port);
            }
        }
        SetupDiDestroyDeviceInfoList(devices);
    }

    std::sort(ports.begin(), ports.end(), port_order);
    return ports;
}

std::optional<std::vector<port_holder>> find_holders(const lister_roots&, const std::string&) {
    return std::nullopt;
}

access_facts gather_access_facts(const lister_roots&, const std::string&) {
    return {};
}

} // namespace platform
