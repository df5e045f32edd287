/*
 * Finds the registry key of the serial adapter that serves a COM port, then reads or writes its
 * latency value. find_device_parameters searches two levels of subkeys under ftdi_bus_key, the
 * devices and then their instances, for a Device Parameters key whose PortName names the same
 * port. read_latency_timer and set_latency_timer each open that key again, with read or set
 * access. They query or write the DWORD named latency_value_name and report the key's full path
 * once it has been found. registry_key closes each key it opened when it goes out of scope.
 */
#include "platform/latency.h"
#include "platform/port_name.h"

#include <string>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

// An open registry key, closed with the object.
class registry_key {
  public:
    registry_key() = default;
    ~registry_key() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    registry_key(const registry_key&) = delete;
    registry_key& operator=(const registry_key&) = delete;

    // The result of RegOpenKeyExA is returned as it is, so callers compare it with ERROR_SUCCESS.
    LONG open(HKEY parent, const std::string& path, REGSAM access) {
        return RegOpenKeyExA(parent, path.c_str(), 0, access, &key_);
    }
    HKEY get() const { return key_; }

    // The names of the subkeys, in the registry's order.
    std::vector<std::string> subkeys() const {
        std::vector<std::string> names;
        char name[256];
        // The listing ends at the first call that does not succeed, normally ERROR_NO_MORE_ITEMS
        // once every subkey has been read.
        for (DWORD i = 0;; ++i) {
            // length has to be reset each round: the call changes it to the length of the name it
            // wrote, without the ending zero.
            DWORD length = sizeof name;
            if (RegEnumKeyExA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            // The returned length is used, so strlen is not needed.
            names.emplace_back(name, length);
        }
        return names;
    }

  private:
    HKEY key_ = nullptr;
};

// "COM3" for "COM3", "com3" and "\\.\COM3".
std::string bare_com_name(const char* port) {
    std::string name = port;
    // rfind at position 0 tests whether the name starts with the 4-char prefix "\\.\", and only
    // that prefix is stripped.
    if (name.rfind("\\\\.\\", 0) == 0) {
        name = name.substr(4);
    }
    for (char& c : name) {
        // Only ASCII letters are raised, so "\\.\com3" becomes "COM3".
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return name;
}

// The "Device Parameters" path below HKEY_LOCAL_MACHINE of the FTDI device whose PortName is the
// port, or empty.
std::string find_device_parameters(const char* port) {
    const std::string wanted = bare_com_name(port);
    registry_key bus;
    if (bus.open(HKEY_LOCAL_MACHINE, ftdi_bus_key, KEY_READ) != ERROR_SUCCESS) {
        return "";
    }
    for (const std::string& device : bus.subkeys()) {
        registry_key instances;
        const std::string device_path = std::string(ftdi_bus_key) + "\\" + device;
        if (instances.open(HKEY_LOCAL_MACHINE, device_path, KEY_READ) != ERROR_SUCCESS) {
            continue;
        }
        for (const std::string& instance : instances.subkeys()) {
            const std::string path = device_path + "\\" + instance + "\\Device Parameters";
            registry_key parameters;
            if (parameters.open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) {
                continue;
            }
            char name[64] = {};
            // One byte is held back so that a string value with no ending zero, which REG_SZ
            // allows, still ends on the zeroed last byte.
            DWORD size = sizeof name - 1;
            DWORD type = 0;
            // The first instance in registry order whose PortName is a REG_SZ naming the same port
            // wins.
            if (RegQueryValueExA(parameters.get(), "PortName", nullptr, &type,
                                 reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
                type == REG_SZ && bare_com_name(name) == wanted) {
                return path;
            }
        }
    }
    return "";
}

} // namespace

latency_reading read_latency_timer(const char* port) {
    latency_reading reading;
    const std::string path = find_device_parameters(port);
    if (path.empty()) {
        // With no matching device, the reading keeps its defaults and its key stays empty.
        return reading;
    }
    // The key is reported even when opening it or reading the value fails later.
    reading.key = "HKEY_LOCAL_MACHINE\\" + path;
    registry_key parameters;
    if (parameters.open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) {
        return reading;
    }
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // The value is taken only when it is stored as a REG_DWORD.
    if (RegQueryValueExA(parameters.get(), latency_value_name, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD) {
        reading.milliseconds = value;
    }
    return reading;
}

bool latency_timer_is_settable() {
    return true;
}

latency_set_report set_latency_timer(const char* port, std::uint32_t milliseconds) {
    latency_set_report report;
    const std::string path = find_device_parameters(port);
    if (path.empty()) {
        report.outcome = latency_set_outcome::not_ftdi;
        return report;
    }
    report.key = "HKEY_LOCAL_MACHINE\\" + path;
    registry_key parameters;
    // Writing under HKEY_LOCAL_MACHINE usually needs administrator rights; without them, the open
    // fails with ERROR_ACCESS_DENIED, reported below as access_denied.
    LONG result = parameters.open(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE);
    if (result == ERROR_SUCCESS) {
        const DWORD value = milliseconds;
        result = RegSetValueExA(parameters.get(), latency_value_name, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    // error holds the raw code, which is ERROR_SUCCESS when the value was set.
    report.error = result;
    report.outcome = result == ERROR_SUCCESS         ? latency_set_outcome::set
                     : result == ERROR_ACCESS_DENIED ? latency_set_outcome::access_denied
                                                     : latency_set_outcome::failed;
    return report;
}

} // namespace platform
