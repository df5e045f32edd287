/*
 * Turns -c values into port names. It recognises the COMn forms in any case and maps them to POSIX
 * serial devices, and it refuses any other word with a suggestion where one fits. It also escapes
 * control bytes so that a name can be shown on a terminal. choose_port relies on names_port and
 * com_number, and its refusal text passes the value through printable.
 */
#include "platform/port_name.h"

#include "platform/platform.h"
#include "run/numbers.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr char device_prefix[] = "\\\\.\\";

// Matches the upper-case letter or its lower-case form, so "com3", "Com3" and "COM3" all pass.
bool is_letter(char c, char upper) {
    return c == upper || c == upper - 'A' + 'a';
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// The first digit must be 1..9, so "COM0" and "COM01" give 0. The loop refuses any non-digit and
// checks the value before each new digit: "COM999999" gives 999999, while "COM1000000" reaches
// 100000 after six digits and gives 0 at the seventh. The check short-circuits, so a short name
// like "CO" is never read past its end.
unsigned long com_number(const char* name) {
    const char* port =
        std::strncmp(name, device_prefix, sizeof device_prefix - 1) == 0 ? name + 4 : name;
    if (!is_letter(port[0], 'C') || !is_letter(port[1], 'O') || !is_letter(port[2], 'M') ||
        port[3] < '1' || port[3] > '9') {
        return 0;
    }
    unsigned long number = 0;
    for (const char* digit = port + 3; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || number > 99999) {
            return 0;
        }
        number = number * 10 + static_cast<unsigned long>(*digit - '0');
    }
    return number;
}

// COM1 maps to /dev/ttyS0 and COM3 to /dev/ttyS2; a name that is no COMn comes back unchanged.
std::string posix_device_path(const char* name) {
    const unsigned long number = com_number(name);
    return number != 0 ? "/dev/ttyS" + std::to_string(number - 1) : std::string(name);
}

bool names_port(const char* value) {
    return value[0] == '/' || starts_with(value, "./") || starts_with(value, "../") ||
           starts_with(value, device_prefix) || com_number(value) != 0;
}

port_choice choose_port(const char* value, const char* option) {
    port_choice choice;
    if (names_port(value)) {
        choice.name = value;
        return choice;
    }
    // A number n is COMn, ports above 9 included; COMn's own limits hold for it too.
    const run::checked_number number = run::read_whole_number(value, false);
    if (number.verdict == run::number_verdict::valid && number.value >= 1) {
        const std::string name = "COM" + std::to_string(number.value);
        // The rebuilt name goes through com_number, so a number such as 1000000 is refused just as
        // COM1000000 is.
        if (com_number(name.c_str()) != 0) {
            choice.name = name;
            return choice;
        }
    }
    choice.refusal = std::string(option) + "\"" + printable(value) +
                     "\" names no port: give a number n from 1 or COMn (the n-th serial port), "
                     "\\\\.\\COMn, or a device path that begins with /, ./ or ../";
    // A device name without its folder ("ttyUSB0", "pts/5") is the commonest slip.
    const std::string device = std::string("/dev/") + value;
    // The suggestion is only made for a non-empty value that does not start with a dot.
    if (*value != '\0' && !starts_with(value, ".") && path_exists(device.c_str())) {
        choice.refusal += "; did you mean " + std::string(option) + printable(device) + "?";
    }
    return choice;
}

// C1 controls come either as single bytes 0x80..0x9F or as their two-byte UTF-8 form 0xC2
// 0x80..0x9F. The pair form is shown as \xC2\xNN and both bytes are consumed. Every other byte,
// including the rest of UTF-8, passes through unchanged, while ESC shows as \x1B.
std::string printable(std::string_view text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        char escaped[16];
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(escaped, sizeof escaped, "\\xC2\\x%02X", next);
            ++i;
        } else {
            shown.push_back(static_cast<char>(byte));
            continue;
        }
        shown += escaped;
    }
    return shown;
}

} // namespace platform
