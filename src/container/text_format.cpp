/*
 * Formats printf-style arguments into a 512-byte buffer and returns them as a string; longer texts
 * are cut off.
 */
#include "container/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace container {

std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

} // namespace container
