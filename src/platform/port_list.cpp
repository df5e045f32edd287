// The text of the port list and of the hints, the same on every system.
#include "platform/port_list.h"

#include <cstdio>

namespace platform {

namespace {

// USB descriptors and command names come from the device or another program: their bytes go
// to the operator's terminal only as printable ASCII.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
    }
    return out;
}

// Always four lower-case hex digits with leading zeros, so 0x403 shows as "0403"; the eight-byte
// buffer holds the digits and the terminator.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

// A pid alone, or "1234 (name)" when the command name is known.
std::string holder_text(const port_holder& holder) {
    std::string text = std::to_string(holder.pid);
    if (!holder.name.empty()) {
        text += " (" + printable(holder.name) + ")";
    }
    return text;
}

std::string holders_text(const std::vector<port_holder>& holders) {
    // The word agrees with the count: one holder gives "process 1234 (x)", and two give "processes
    // 1, 2".
    std::string text = holders.size() == 1 ? "process " : "processes ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        text += (i > 0 ? ", " : "") + holder_text(holders[i]);
    }
    return text;
}

} // namespace

std::string format_port(const port_info& port) {
    std::string line = printable(port.name);
    // The lambda keeps its own first flag. The first non-empty field follows the name after ": "
    // and each later one after ", ". An empty field is skipped without using up the colon, so a
    // port with only a driver and a by-id link gives "/dev/ttyUSB0: driver ftdi_sio,
    // /dev/serial/by-id/...".
    auto add = [&line, first = true](const std::string& field) mutable {
        if (!field.empty()) {
            line += first ? ": " : ", ";
            line += field;
            first = false;
        }
    };
    if (!port.description.empty()) {
        add(printable(port.description));
    }
    if (!port.driver.empty()) {
        add("driver " + printable(port.driver));
    }
    if (port.usb) {
        // The whole USB part is one field: the two ids, then the manufacturer and the product,
        // each after a space when known.
        std::string usb = "USB " + hex4(port.vendor_id) + ":" + hex4(port.product_id);
        for (const std::string* text : {&port.manufacturer, &port.product}) {
            if (!text->empty()) {
                usb += ' ';
                usb += printable(*text);
            }
        }
        add(usb);
        // The serial number is only shown for USB ports, because only then are the USB fields
        // known.
        if (!port.serial_number.empty()) {
            add("serial number " + printable(port.serial_number));
        }
    }
    if (!port.stable_name.empty()) {
        add(printable(port.stable_name));
    }
    if (!port.holders.empty()) {
        add("held by " + holders_text(port.holders));
    }
    return line;
}

std::string format_port_list(const std::vector<port_info>& ports) {
    // An empty list still gives a line, so the operator sees that nothing was found rather than no
    // output.
    if (ports.empty()) {
        return "No serial ports found.\n";
    }
    std::string text;
    for (const port_info& port : ports) {
        text += format_port(port) + "\n";
    }
    return text;
}

// The checks run from the most to the least specific, and the first that matches decides the hint;
// each hint is one line ending in "\n".
std::string permission_hint(const std::string& device, const access_facts& facts) {
    const std::string user = facts.user.empty() ? "you" : printable(facts.user);
    const std::string group = printable(facts.group);
    // A device whose mode lets only its owner in: no group the user could join helps.
    if (!facts.owner.empty() && !facts.group_lets_rw && !facts.others_let_rw &&
        !facts.in_group_now) {
        const std::string owner = printable(facts.owner);
        // A root-owned device names only root; any other owner reads as "owner or root".
        return device + " belongs to " + owner + ", and only " +
               (facts.owner == "root" ? std::string("root") : owner + " or root") +
               " may open it.\n";
    }
    // Without a known group no command can be suggested, only whom to ask.
    if (facts.group.empty()) {
        return "Ask the device's owner or an administrator for read and write access to " + device +
               ".\n";
    }
    // The user is neither in the process's groups nor listed for the group, so the user must be
    // added, and the group only takes effect in a new login.
    if (!facts.in_group_now && !facts.listed_in_group) {
        return device + " belongs to group " + group + ", and " + user +
               " is not in it: sudo usermod -aG " + group + " $USER, then log in again.\n";
    }
    // Listed in the system's group list but not held by this process: the membership was added
    // after the login.
    if (!facts.in_group_now) {
        return user + " joined group " + group + ", which owns " + device +
               ", after this session began: log in again.\n";
    }
    // In the group, but the mode bits keep the group out.
    if (!facts.group_lets_rw) {
        return user + " is in group " + group + ", which owns " + device +
               ", but the group may not read and write it: sudo chmod g+rw " + device + ".\n";
    }
    // In the group and allowed by the mode, yet refused: the reason lies outside what this check
    // reads.
    return user + " is in group " + group + ", which owns " + device +
           "; something else refuses the access (an access control list or a security module).\n";
}

// With no known holders, the hint points the operator at fuser. Otherwise it names the holders,
// and a known service among them gets advice on stopping it instead of closing it.
std::string busy_hint(const std::string& device, const std::vector<port_holder>& holders) {
    if (holders.empty()) {
        return "Another program has " + device + " open (sudo fuser -v " + device +
               " shows which).\n";
    }
    std::string text = "Held by " + holders_text(holders) + ": ";
    // The first holder that is one of these services decides the advice; every holder is still
    // named in text.
    for (const port_holder& holder : holders) {
        // Two system services that take serial ports on their own as soon as they appear.
        if (holder.name == "ModemManager") {
            return text + "ModemManager probes new serial ports for modems; stop it "
                          "(sudo systemctl stop ModemManager) or remove it.\n";
        }
        if (holder.name == "brltty") {
            return text + "brltty takes USB serial adapters for braille displays; remove it "
                          "(sudo apt-get remove brltty) unless one is in use.\n";
        }
    }
    // "it" or "them" follows the number of holders.
    return text + "close " + (holders.size() == 1 ? "it" : "them") + " and try again.\n";
}

// Lists the machine's port names joined by ", " so the operator can compare them with the value
// that was given.
std::string missing_device_hint(const std::vector<port_info>& ports) {
    if (ports.empty()) {
        return "This machine has no serial port.\n";
    }
    std::string text = "Serial ports here: ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        text += (i > 0 ? ", " : "") + printable(ports[i].name);
    }
    return text + " (vantrel -l tells more).\n";
}

const char no_prompt_hint[] =
    "Check that the A23 jumper is installed, the board has power, the cable is connected and "
    "-c names its port (vantrel -l lists the ports).\n";

const char access_denied_hint[] = "Another program has the port open: close it and try again.\n";

} // namespace platform
