// The COMn names, the same on every system; port_device is in each system's platform file.
#include "platform/port_name.h"

#include <cstring>

namespace platform {

namespace {

constexpr char device_prefix[] = "\\\\.\\";

bool is_letter(char c, char upper) {
    return c == upper || c == upper - 'A' + 'a';
}

} // namespace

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

} // namespace platform
