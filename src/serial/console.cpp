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

void console::print_toned(tone colour, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    const std::size_t shown = static_cast<std::size_t>(length) < sizeof text
                                  ? static_cast<std::size_t>(length)
                                  : sizeof text - 1;
    if (!colours()) {
        write(text, shown);
        return;
    }
    // SGR foreground colours: green, red, yellow; 0 sets the default back.
    const char* const start = colour == tone::good      ? "\x1b[32m"
                              : colour == tone::failure ? "\x1b[31m"
                                                        : "\x1b[33m";
    constexpr char reset[] = "\x1b[0m";
    // Each line's text between the sequences, so that the line ends stay the text's own.
    std::size_t at = 0;
    while (at < shown) {
        std::size_t end = at;
        while (end < shown && text[end] != '\n') {
            ++end;
        }
        if (end > at) {
            write(start, std::strlen(start));
            write(text + at, end - at);
            write(reset, sizeof reset - 1);
        }
        if (end < shown) {
            write("\n", 1);
        }
        at = end + 1;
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
        put(held_, length);
    }
}

} // namespace serial
