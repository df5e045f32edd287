// The hints after a failed open and a silent board, and the console text of a failed open.
#include "ports/hints.h"

#include "ports/listing.h"

#include <string>

namespace ports {

// Picks one cause, checked in this order: a device that only its owner may open, no known group, a
// user neither in the group now nor listed in it, a user listed but not in it this session, a
// group without read and write, and last an unexplained refusal; an empty user reads as "you", and
// every name passes through ascii_only.
std::string permission_hint(const std::string& device, const platform::access_facts& facts) {
    const std::string user = facts.user.empty() ? "you" : ascii_only(facts.user);
    const std::string group = ascii_only(facts.group);
    // A device whose mode lets only its owner in: no group the user could join helps.
    if (!facts.owner.empty() && !facts.group_lets_rw && !facts.others_let_rw &&
        !facts.in_group_now) {
        const std::string owner = ascii_only(facts.owner);
        // Root is named once when it is also the owner, so the text reads "only root may open it"
        // rather than "only root or root".
        return device + " belongs to " + owner + ", and only " +
               (facts.owner == "root" ? std::string("root") : owner + " or root") +
               " may open it.\n";
    }
    // With no group known, no group command can be suggested, only a request for access.
    if (facts.group.empty()) {
        return "Ask the device's owner or an administrator for read and write access to " + device +
               ".\n";
    }
    if (!facts.in_group_now && !facts.listed_in_group) {
        return device + " belongs to group " + group + ", and " + user +
               " is not in it: sudo usermod -aG " + group + " $USER, then log in again.\n";
    }
    // Listed in the group but not in it now, so no usermod is needed: only a new login picks the
    // membership up.
    if (!facts.in_group_now) {
        return user + " joined group " + group + ", which owns " + device +
               ", after this session began: log in again.\n";
    }
    // In the group and in it now, so the mode is the remaining cause that the facts can show.
    if (!facts.group_lets_rw) {
        return user + " is in group " + group + ", which owns " + device +
               ", but the group may not read and write it: sudo chmod g+rw " + device + ".\n";
    }
    return user + " is in group " + group + ", which owns " + device +
           "; something else refuses the access (an access control list or a security module).\n";
}

std::string busy_hint(const std::string& device,
                      const std::vector<platform::port_holder>& holders) {
    // An empty list means the system named nobody, so fuser is offered to find the holders.
    if (holders.empty()) {
        return "Another program has " + device + " open (sudo fuser -v " + device +
               " shows which).\n";
    }
    std::string text = "Held by " + holders_text(holders) + ": ";
    // The first holder, in list order, that is ModemManager or brltty decides the advice; any
    // others are only named in the text.
    for (const platform::port_holder& holder : holders) {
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
    // "it" for one holder, "them" for several.
    return text + "close " + (holders.size() == 1 ? "it" : "them") + " and try again.\n";
}

std::string missing_device_hint(const std::vector<platform::port_info>& ports) {
    if (ports.empty()) {
        return "This machine has no serial port.\n";
    }
    std::string text = "Serial ports here: ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Names are joined by commas in the lister's order, e.g. "Serial ports here: COM1, COM3
        // (vantrel -l tells more).".
        text += (i > 0 ? ", " : "") + ascii_only(ports[i].name);
    }
    return text + " (vantrel -l tells more).\n";
}

const char no_prompt_hint[] =
    "Check that the A23 jumper is installed, the board has power, the cable is connected and "
    "-c names its port (vantrel -l lists the ports).\n";

const char access_denied_hint[] = "Another program has the port open: close it and try again.\n";

// The facts for each hint are gathered only after the failure and for its kind alone; an opened or
// other outcome gets the message without a hint.
std::string open_failure_text(const char* name, const platform::open_report& report) {
    // A port name says which device it stood for, so that the operator can check that one.
    std::string text = std::string("Cannot open ") + name;
    // The device is added in brackets only when it differs from the name, so the same text is
    // never shown twice.
    if (report.device != name) {
        text += " (" + report.device + ")";
    }
    text += ": " + report.message + " (error " + std::to_string(report.error) + ").\n";
    switch (report.outcome) {
    case platform::open_outcome::permission:
        return text +
               permission_hint(report.device, platform::gather_access_facts({}, report.device));
    case platform::open_outcome::busy:
        // Where find_holders returns no list, because the system cannot tell who holds the port,
        // the fixed access-denied hint is used instead.
        if (const auto holders = platform::find_holders({}, report.device)) {
            return text + busy_hint(report.device, *holders);
        }
        return text + access_denied_hint;
    case platform::open_outcome::missing:
        // The list is taken at the time of failure, so the hint shows the ports present then.
        return text + missing_device_hint(platform::list_ports());
    case platform::open_outcome::opened:
    case platform::open_outcome::other:
        break;
    }
    return text;
}

} // namespace ports
