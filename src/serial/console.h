// The operator's console: the tool's messages, its pauses, the key wait and the interrupt flag,
// all through the platform's host. Everything the tool prints goes through here, so a test sees
// the console text of a run by putting a scripted host behind it.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace serial {

class console {
  public:
    explicit console(platform::host& host) : host_(host) {}

    // printf-style text, on the console when the call returns.
    void print(const char* format, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 2, 3)));
    // Bytes exactly as given (the echo of the line).
    void write(const char* text, std::size_t length) { host_.console_write(text, length); }
    void pause_ms(std::uint32_t milliseconds) { host_.pause_ms(milliseconds); }
    // A pause that runs its full length even after a signal.
    void hold_ms(std::uint32_t milliseconds) { host_.hold_ms(milliseconds); }
    // One key press without echo; returns at once without a keyboard.
    void wait_key() { host_.wait_key(); }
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

  private:
    platform::host& host_;
    int terminal_ = -1; // not asked yet
};

} // namespace serial
