// What the run says when the port cannot be opened or the board does not answer: the system's
// message, then one line on what to do about it, where the machine can tell. The facts (who holds
// the port, who may open it, which ports exist) come from the platform's lister; the text is made
// here, the same on every system.
#pragma once

#include "platform/platform.h"
#include "platform/port_list.h"

#include <string>
#include <vector>

namespace ports {

// --- Hints: one line each, ending in "\n", printed after the system's own message. ---

std::string permission_hint(const std::string& device, const platform::access_facts& facts);

// The port is held by another program: who, where the system tells it.
std::string busy_hint(const std::string& device, const std::vector<platform::port_holder>& holders);

// The device does not exist: the ports that do.
std::string missing_device_hint(const std::vector<platform::port_info>& ports);

// After "Timeout waiting for target reset string. Please try again\n": what to check.
extern const char no_prompt_hint[];

// Where the system does not tell who holds a port (Windows, whose "access denied" on a COM port
// means that another program has it open).
extern const char access_denied_hint[];

// The console text of an open that failed: "Cannot open NAME (DEVICE): MESSAGE (error N).\n",
// the device shown where the name stands for another one, then the hint for the kind of failure
// (none for a failure of another kind). The hint's facts are gathered as it is made.
std::string open_failure_text(const char* name, const platform::open_report& report);

} // namespace ports
