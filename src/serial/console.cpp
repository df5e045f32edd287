#include "serial/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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
        write(text, shown);
    }
}

void console::hold(const char* text, std::size_t length) {
    release_held();
    held_length_ = length < sizeof held_ ? length : sizeof held_;
    std::memcpy(held_, text, held_length_);
}

void console::release_held() {
    if (held_length_ != 0) {
        const std::size_t length = held_length_;
        held_length_ = 0;
        host_.console_write(held_, length);
    }
}

} // namespace serial
