#include "ports/port_choice.h"

#include "platform/platform.h"
#include "platform/port_name.h"
#include "run/numbers.h"

#include <cstdio>
#include <cstring>

namespace ports {

namespace {

constexpr char device_prefix[] = "\\\\.\\";

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

bool names_port(const char* value) {
    return value[0] == '/' || starts_with(value, "./") || starts_with(value, "../") ||
           starts_with(value, device_prefix) || platform::com_number(value) != 0;
}

port_choice choose_port(const char* value, const char* option) {
    port_choice choice;
    if (names_port(value)) {
        choice.name = value;
        return choice;
    }
    // A number n is COMn, ports above 9 included; COMn's own limits hold for it too.
    const run::checked_number number = run::read_whole_number(value, false);
    // A whole number from 1 up becomes COMn, e.g. "12" gives "COM12", but only if com_number
    // accepts that name too; zero and anything unreadable fall through to the refusal.
    if (number.verdict == run::number_verdict::valid && number.value >= 1) {
        const std::string name = "COM" + std::to_string(number.value);
        if (platform::com_number(name.c_str()) != 0) {
            choice.name = name;
            return choice;
        }
    }
    choice.refusal = std::string(option) + "\"" + printable(value) +
                     "\" names no port: give a number n from 1 or COMn (the n-th serial port), "
                     "\\\\.\\COMn, or a device path that begins with /, ./ or ../";
    // A device name without its folder ("ttyUSB0", "pts/5") is the commonest slip.
    const std::string device = std::string("/dev/") + value;
    // The hint is offered only for a non-empty value not starting with '.', and only when
    // /dev/VALUE exists, e.g. "ttyUSB0" suggests "/dev/ttyUSB0".
    if (*value != '\0' && !starts_with(value, ".") && platform::path_exists(device.c_str())) {
        choice.refusal += "; did you mean " + std::string(option) + printable(device) + "?";
    }
    return choice;
}

std::string printable(std::string_view text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        char escaped[16];
        // C0 controls, DEL and single bytes in the C1 range become \xNN, e.g. "a\tb" gives
        // "a\x09b".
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

} // namespace ports
