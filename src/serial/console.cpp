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
        emit(held_, length);
    }
}

void console::emit(const char* text, std::size_t length) {
    if (length == 0) {
        return;
    }
    erase_tail();
    host_.console_write(text, length);
    bool line_end = false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r') {
            line_end = line_end || byte == '\n';
            column_ = 0;
        } else if (byte == '\b') {
            column_ = column_ > 0 ? column_ - 1 : 0;
        } else if (byte == '\t') {
            column_ = (column_ / 8 + 1) * 8;
        } else if (byte >= 0x20 && (byte < 0x80 || byte >= 0xC0) && byte != 0x7F) {
            // One cell per character: UTF-8 continuation bytes take none. A character after
            // the right edge starts the next row.
            column_ = columns_ > 0 && column_ >= columns_ ? 1 : column_ + 1;
        }
    }
    line_start_ = text[length - 1] == '\n';
    if (line_end) {
        tail_.clear();
    }
    // After a carriage return the line's text lies to the right of the cursor: the tail waits
    // for the text that follows (a line end, then, takes it away unseen).
    if (text[length - 1] != '\r') {
        draw_tail();
    }
}

void console::set_tail(const std::string& text) {
    if (!is_terminal()) {
        return;
    }
    erase_tail();
    columns_ = host_.console_columns();
    tail_ = columns_ > 0 ? text : std::string();
    draw_tail();
}

void console::erase_tail() {
    if (tail_shown_) {
        host_.console_write("\x1b[K", 3);
        tail_shown_ = false;
    }
}

void console::draw_tail() {
    // The tail never reaches the last column: the cursor would wait there to wrap, and could
    // not come back to the text's end.
    const int room = columns_ - column_ - 1;
    if (tail_.empty() || room <= 0) {
        return;
    }
    const std::size_t shown = tail_.size() < static_cast<std::size_t>(room)
                                  ? tail_.size()
                                  : static_cast<std::size_t>(room);
    char back[16];
    const int back_length = std::snprintf(back, sizeof back, "\x1b[%zuD", shown);
    host_.console_write(tail_.data(), shown);
    host_.console_write(back, static_cast<std::size_t>(back_length));
    tail_shown_ = true;
}

} // namespace serial
