// The names by which the operator chooses a port with -c, in one place for the command line and
// both platform layers: "COMn" (any case, n = 1, 2, ... with any number of digits, first digit
// 1..9), the Windows device form "\\.\COMn", and on POSIX hosts a device path.
#pragma once

namespace platform {

// n for "COMn" or "\\.\COMn" (n up to 999999), else 0.
unsigned long com_number(const char* name);

// True when a -c value names a port itself rather than giving its number: a device path
// ("/dev/..."), "COMn", or "\\.\" followed by anything.
bool names_port(const char* value);

} // namespace platform
