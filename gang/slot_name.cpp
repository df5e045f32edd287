#include "slot_name.h"

#include <vector>

namespace gang {

namespace {

std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool all_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A root hub: "usb1", "usb12".
bool is_root_hub(std::string_view part) {
    return part.size() > 3 && part.substr(0, 3) == "usb" && all_of(part.substr(3), "0123456789");
}

// An interface: "<bus>-<ports>:<configuration>.<interface>", "2-1.4:1.0".
bool is_interface(std::string_view part) {
    const std::size_t dash = part.find('-');
    const std::size_t colon = part.find(':');
    if (dash == std::string_view::npos || colon == std::string_view::npos || colon < dash) {
        return false;
    }
    return all_of(part.substr(0, dash), "0123456789") &&
           all_of(part.substr(dash + 1, colon - dash - 1), "0123456789.") &&
           all_of(part.substr(colon + 1), "0123456789.");
}

// A PCI function: "0000:00:1d.0".
bool is_pci(std::string_view part) {
    return part.size() == 12 && part[4] == ':' && part[7] == ':' && part[10] == '.' &&
           all_of(part.substr(0, 4), "0123456789abcdef") &&
           all_of(part.substr(5, 2), "0123456789abcdef") &&
           all_of(part.substr(8, 2), "0123456789abcdef") && all_of(part.substr(11), "01234567");
}

} // namespace

std::string usb_slot_name(std::string_view device_path, std::optional<int> port_number) {
    const std::vector<std::string_view> parts = parts_of(device_path);
    // The host controller stands before its root hub; the interface is the first part after
    // it that names one (the hubs between are in its own name already).
    std::size_t hub = parts.size();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (is_root_hub(parts[i])) {
            hub = i;
            break;
        }
    }
    if (hub == parts.size()) {
        return {};
    }
    std::size_t interface = hub + 1;
    while (interface < parts.size() && !is_interface(parts[interface])) {
        ++interface;
    }
    if (interface == parts.size()) {
        return {};
    }
    const std::string_view host = parts[hub - 1];
    std::string name = (is_pci(host) ? "pci-" : "platform-") + std::string(host);
    const std::string_view place = parts[interface];
    name += "-usb-0:" + std::string(place.substr(place.find('-') + 1));
    // A converter's port is the part after the interface; an ACM modem's device is the
    // interface itself, and its by-path name has no port.
    if (interface + 1 < parts.size()) {
        name += "-port" + std::to_string(port_number.value_or(0));
    }
    return name;
}

std::string console_file_name(const std::string& name, bool windows_names) {
    if (windows_names) {
        std::string upper;
        for (const char c : name) {
            upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        const bool numbered = upper.size() == 4 && upper[3] >= '1' && upper[3] <= '9' &&
                              (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0);
        if (numbered || upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
            return name + "-console.txt";
        }
    }
    return name + ".txt";
}

} // namespace gang
