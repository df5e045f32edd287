// The names by which the operator chooses a port with -c, in one place for the command line,
// orlik-gang and both platform layers: "COMn" (any case, n = 1, 2, ... with any number of digits,
// first digit 1..9), a number n (the same as COMn), the Windows device form "\\.\COMn", and a
// device path: one that begins with '/', "./" or "../", used as given.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// n for "COMn" or "\\.\COMn" (n up to 999999), else 0.
unsigned long com_number(const char* name);

// The device file that a -c name opens on a POSIX host: "COMn" (also "\\.\COMn", in any case)
// is the n-th serial port, /dev/ttyS(n-1); any other name is a path used as given.
std::string posix_device_path(const char* name);

// True when a -c value names a port itself rather than giving its number: a device path
// ("/dev/...", "./b0", "../b0"), "COMn", or "\\.\" followed by anything.
bool names_port(const char* value);

// What a -c value names: the port, or why it names none.
struct port_choice {
    std::string name;    // "COMn" for a number n, else the value as given; empty when refused
    std::string refusal; // when refused: one line without its end, the accepted forms in it
};

// Reads a -c value. A number is read in the tool's number syntax (decimal, 0 octal, 0x hex), the
// whole value and without a suffix, and must be at least 1; any other word is refused, with
// "did you mean <option>/dev/WORD?" when that device exists. `option` is how the refusal names
// the value's place ("-c " for vantrel, "" for orlik-gang, which takes bare port names).
port_choice choose_port(const char* value, const char* option);

// The text with its control bytes (C0, DEL, C1 and the UTF-8 form of C1) shown as \xNN, so that
// a name read from the command line never steers the terminal it is shown on.
std::string printable(std::string_view text);

} // namespace platform
