// The system's names of serial ports: "COMn" (any case, n = 1, 2, ... with no leading zero), also
// written in the Windows device form "\\.\COMn", is the n-th serial port; and the device that a
// port name opens on this system. The rule of -c that reads a value as a port name is in
// ports/port_choice.h.
#pragma once

#include <string>

namespace platform {

// n for "COMn" or "\\.\COMn" (n up to 999999), else 0.
unsigned long com_number(const char* name);

// The device that a port name opens here: COMn is the n-th serial port, /dev/ttyS(n-1) on POSIX
// systems and "\\.\COMn" on Windows (the form that reaches ports above 9); any other name is
// used as given.
std::string port_device(const char* name);

} // namespace platform
