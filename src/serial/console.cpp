#include "serial/console.h"

#include <cstdarg>
#include <cstdio>

namespace serial {

void console::print(const char* format, ...) {
    // The longest message (a path in it included) fits; a longer one is cut, never overrun.
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) {
        const auto shown = static_cast<std::size_t>(length) < sizeof text
                               ? static_cast<std::size_t>(length)
                               : sizeof text - 1;
        host_.console_write(text, shown);
    }
}

} // namespace serial
