// The operator's console: the tool's messages, its pauses, the key wait and the interrupt flag,
// all through the platform's host. Everything the tool prints goes through here, so a test sees
// the console text of a run by putting a scripted host behind it.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace serial {

// A key wait: when it began and how long the operator took.
struct key_wait_time {
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::duration length{};
};

// When the console colours its verdicts, failures and warnings (--color): auto colours only a
// terminal, and only when NO_COLOR is not set; always colours a file or a pipe too, as asked.
enum class colour_when { automatic, always, never };

// The colour of a line: the verdict of a programmed flash, a failure, a warning.
enum class tone { good, failure, warning };

class console {
  public:
    explicit console(platform::host& host) : host_(host) {}

    // printf-style text, on the console when the call returns.
    void print(const char* format, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 2, 3)));
    // Bytes exactly as given (the echo of the line). Held echo text goes first.
    void write(const char* text, std::size_t length) {
        release_held();
        emit(text, length);
    }
    // printf-style text in the tone's colour where the console colours: each line of it is
    // wrapped in the colour's sequences, its line ends (and the text itself) kept as they are.
    void print_toned(tone colour, const char* format, ...)
        __attribute__((format(VANTREL_PRINTF_FORMAT, 3, 4)));
    // The colour rule; no_color: the NO_COLOR variable is set and not empty.
    void choose_colour(colour_when when, bool no_color) {
        when_ = when;
        no_color_ = no_color;
    }
    // True when print_toned colours its text.
    bool colours() {
        return when_ == colour_when::always ||
               (when_ == colour_when::automatic && !no_color_ && is_terminal());
    }
    // Ends the console's last line where it is open, so that what comes after the tool (a
    // shell's prompt) starts a line of its own.
    void end_line() {
        release_held();
        if (!line_start_) {
            emit("\n", 1);
        }
    }
    // Echo text held back until the next byte of the line shows what it begins (on a terminal a
    // UTF-8 lead byte 0xC2 may open a C1 control). Whatever is written next lets it go first, as
    // it is; text held already goes before it.
    void hold(const char* text, std::size_t length);
    // Takes the held text back unwritten; false when nothing was held.
    bool take_held() {
        const bool held = held_length_ != 0;
        held_length_ = 0;
        return held;
    }
    void pause_ms(std::uint32_t milliseconds) { host_.pause_ms(milliseconds); }
    // A pause that runs its full length even after a signal.
    void hold_ms(std::uint32_t milliseconds) { host_.hold_ms(milliseconds); }
    // One key press without echo; returns at once without a keyboard. A run's key wait is its
    // last step: its time is kept, so that the run record tells the run's own length apart from
    // the operator's.
    void wait_key() {
        const auto began = host_.now();
        host_.wait_key();
        last_key_wait_ = key_wait_time{began, host_.now() - began};
    }
    // The last key wait, or none when there was none.
    const std::optional<key_wait_time>& last_key_wait() const { return last_key_wait_; }
    // The number of the signal that asked the run to stop, or 0.
    int interrupted() const { return host_.interrupted(); }
    // True when the output is a terminal; asked of the host once, on first use.
    bool is_terminal() {
        if (terminal_ < 0) {
            terminal_ = host_.console_is_terminal() ? 1 : 0;
        }
        return terminal_ == 1;
    }

    platform::host& host() { return host_; }

    // A status shown on a terminal just after the cursor (the progress's rate and time left):
    // it follows the text written after it on its line (not a write that ends with a carriage
    // return, which leaves the line's text to the right of the cursor), is cut at the
    // terminal's right edge, and goes with the next line end or an empty tail. It is taken away
    // (CSI K) before each write and drawn again after it, so the text written stays byte for byte
    // what it was. Nothing is shown off a terminal, or where the console cannot move its cursor.
    void set_tail(const std::string& text);
    // True when nothing was written yet or the last byte written ended a line: a line of its
    // own starts here.
    bool at_line_start() const { return line_start_; }

  private:
    void release_held();
    // Every byte to the console goes out here: the tail taken away first, then drawn again.
    void emit(const char* text, std::size_t length);
    void erase_tail();
    void draw_tail();

    platform::host& host_;
    char held_[8] = {};
    std::size_t held_length_ = 0;
    int terminal_ = -1; // not asked yet
    std::optional<key_wait_time> last_key_wait_;
    std::string tail_;
    bool tail_shown_ = false;
    int columns_ = 0; // the terminal's width when the tail was set
    int column_ = 0;  // the cursor's column, as far as the text written tells
    bool line_start_ = true;
    colour_when when_ = colour_when::never;
    bool no_color_ = false;
};

} // namespace serial
