// The text of the port list, the same on every system.
#include "ports/listing.h"

#include <cstdio>

namespace ports {

// USB descriptors and command names come from the device or another program: their bytes go
// to the operator's terminal only as printable ASCII.
std::string ascii_only(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
    }
    return out;
}

namespace {

// Four lower-case hex digits with leading zeros, e.g. 0x403 gives "0403"; the buffer holds them
// and the terminator.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

// The pid alone where the name is unknown, otherwise e.g. "70 (screen)".
std::string holder_text(const platform::port_holder& holder) {
    std::string text = std::to_string(holder.pid);
    if (!holder.name.empty()) {
        text += " (" + ascii_only(holder.name) + ")";
    }
    return text;
}

} // namespace

std::string holders_text(const std::vector<platform::port_holder>& holders) {
    // "process" or "processes" follows the count; an empty list gives "processes " with nothing
    // after it, and both callers here pass only non-empty lists.
    std::string text = holders.size() == 1 ? "process " : "processes ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        text += (i > 0 ? ", " : "") + holder_text(holders[i]);
    }
    return text;
}

std::string format_port(const platform::port_info& port) {
    std::string line = ascii_only(port.name);
    // The first non-empty field follows ": " and each later one ", "; empty fields are skipped, so
    // a port with nothing known is its bare name.
    auto add = [&line, first = true](const std::string& field) mutable {
        if (!field.empty()) {
            line += first ? ": " : ", ";
            line += field;
            first = false;
        }
    };
    if (!port.description.empty()) {
        add(ascii_only(port.description));
    }
    if (!port.driver.empty()) {
        add("driver " + ascii_only(port.driver));
    }
    // Ids, maker, product and serial number are shown only for USB ports, e.g. "USB 0403:6001"
    // followed by the manufacturer and product where known.
    if (port.usb) {
        std::string usb = "USB " + hex4(port.vendor_id) + ":" + hex4(port.product_id);
        for (const std::string* text : {&port.manufacturer, &port.product}) {
            if (!text->empty()) {
                usb += ' ';
                usb += ascii_only(*text);
            }
        }
        add(usb);
        if (!port.serial_number.empty()) {
            add("serial number " + ascii_only(port.serial_number));
        }
    }
    if (!port.stable_name.empty()) {
        add(ascii_only(port.stable_name));
    }
    if (!port.holders.empty()) {
        add("held by " + holders_text(port.holders));
    }
    return line;
}

std::string format_port_list(const std::vector<platform::port_info>& ports) {
    if (ports.empty()) {
        return "No serial ports found.\n";
    }
    std::string text;
    for (const platform::port_info& port : ports) {
        text += format_port(port) + "\n";
    }
    return text;
}

} // namespace ports
