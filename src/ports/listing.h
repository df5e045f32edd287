// The text of the port list (vantrel -l): one line per port the platform's lister found, with
// what the system tells of it.
#pragma once

#include "platform/port_list.h"

#include <string>
#include <vector>

namespace ports {

// One line per port, each ending in "\n"; "No serial ports found.\n" when there is none.
std::string format_port_list(const std::vector<platform::port_info>& ports);
// One port's line without its ending.
std::string format_port(const platform::port_info& port);

// Text that came from a device or another program (USB descriptors, command names), as it may
// reach the operator's terminal: printable ASCII, every other byte shown as '?'.
std::string ascii_only(const std::string& text);

// The holders of a port: "process 4242 (minicom)", "processes 70 (screen), 71".
std::string holders_text(const std::vector<platform::port_holder>& holders);

} // namespace ports
