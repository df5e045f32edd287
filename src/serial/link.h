// The serial link: the open port, its configuration, and the receive primitives that poll the
// line byte by byte and echo what the board sends on the console. Every protocol step reaches
// the line through a link it is given; nothing about the port lives anywhere else, so one
// process can hold several links and a test can put a scripted port behind one.
#pragma once

#include "platform/platform.h"
#include "serial/console.h"
#include "serial/control.h"
#include "serial/progress.h"
#include "serial/silence_clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace serial {

// Budgets of empty polls used with the receive primitives.
inline constexpr int short_budget = 100;
inline constexpr int prompt_budget = 1500;
inline constexpr int long_budget = 3000;

// How a configuration of the port ended. The values are the codes the console shows
// ("Error configuring serial port: %d"); comms_code turns an outcome into one.
enum class comms_outcome : int {
    ok = 0,
    get_state_failed = 2,
    set_state_failed = 3,
    get_timeouts_failed = 4,
    set_timeouts_failed = 5,
};

constexpr int comms_code(comms_outcome outcome) {
    return static_cast<int>(outcome);
}

// How a wait for one of the control bytes ended.
enum class wait_outcome {
    received,      // a control byte arrived
    budget_spent,  // the budget of empty polls ran out
    silence_limit, // the board was silent for the whole limit of the wait's clock
    stopped,       // a signal, or the port went away
};

// The control byte a wait returns (control::none unless one was received) and why it ended.
struct wait_report {
    control byte = control::none;
    wait_outcome outcome = wait_outcome::stopped;
};

// How a wait for the monitor's prompt ended.
enum class prompt_outcome {
    seen,          // ':' arrived
    budget_spent,  // the board stayed silent for the whole budget
    silence_limit, // the board began to talk, then fell silent for the whole limit
    stopped,       // a signal, or the port went away
};

// The echo forms of what the board sends. The plain form is the byte itself; the display form
// (used when the line is drained) shows bytes 0x20..0x7F, LF and CR as they are and every other
// byte as "[" the raw byte, a blank, two hexadecimal digits "]" and a line end. Both write to
// the console and nowhere else.
//
// On a terminal a garbled line or a misbehaving loader must not steer the operator's terminal:
// there both forms show a byte that can (see steers_terminal) in the bracket form with a '.' in
// place of the raw byte, and the same for the 0xC2 of a C1 control's UTF-8 form (0xC2 0x80..0x9F):
// a 0xC2 is held back until the next byte shows what it begins. With the console a file or a pipe
// every byte stays as it is, written when it comes.
void echo_plain(console& out, std::uint8_t byte);
void echo_display(console& out, std::uint8_t byte);

// ESC, every C1 control (0x80..0x9F, the one-byte CSI 0x9B, DCS, OSC and ST among them) and the
// C0 controls other than TAB, LF, CR, BS and BEL: the bytes that reset, retitle or switch the
// character set of a terminal.
bool steers_terminal(std::uint8_t byte);

class link {
  public:
    link(platform::serial_port& port, console& out) : port_(port), console_(out) {}
    // watcher: told what the run reaches as it goes (it must outlive the link).
    link(platform::serial_port& port, console& out, progress& watcher)
        : port_(port), console_(out), watcher_(&watcher) {}
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    console& out() { return console_; }
    platform::serial_port& port() { return port_; }
    progress& watcher() { return *watcher_; }
    int interrupted() const { return console_.interrupted(); }
    // The port went away: every call on it fails from now on.
    bool gone() const { return port_.gone(); }
    // The run cannot go on here: a signal asked it to stop, or the port went away.
    bool stopped() const { return interrupted() != 0 || gone(); }

    // The host's time now, the start of a silence clock.
    std::chrono::steady_clock::time_point now() const { return console_.host().now(); }

    // Configures the port for 8N1 at the given speed with ~10 ms one-byte polls. A failed step
    // prints the system's message with its error number; later steps are not attempted.
    comms_outcome setup_comms(std::uint32_t baud);

    // Writes a whole buffer; true when every byte went.
    bool write_all(const void* data, std::uint32_t length);
    // Writes a monitor command (text without its terminator); true when every byte went.
    bool write_text(const char* text);
    // Returns when everything written has left the port.
    void wait_sent() { port_.wait_sent(); }
    // Discards what waits in both directions.
    void purge() { port_.purge(); }
    // The system error number of the last failed port call.
    long last_error() const { return port_.last_error(); }

    // One poll: true with the byte when one arrived. A failed read counts as an empty poll.
    bool poll_byte(std::uint8_t& byte);

    // Reads until the line is quiet, echoing in display form; keeps the first max bytes in
    // capture when it is given, and stops reading once max are kept. Returns the bytes read.
    std::int32_t drain_echo(std::uint8_t* capture, int max);
    // Waits for the monitor's prompt ':'. The budget of empty polls counts until the first byte
    // comes; after it the wait is one that only the board ends, with a silence clock of its own
    // (silence_limit_s seconds, 0: no limit) that starts at that byte.
    prompt_outcome wait_for_prompt(int budget, std::uint32_t silence_limit_s) {
        return await_prompt(budget, silence_limit_s, false);
    }
    // The run's first prompt, after the operator was told to power the board up: as
    // wait_for_prompt, and on a terminal, while the board has sent nothing, a line of its own
    // with one mark per second of the budget spent and the seconds left, redrawn in place. The
    // line is blanked when the board begins to talk, and ended when the budget is spent.
    prompt_outcome wait_for_first_prompt(int budget, std::uint32_t silence_limit_s) {
        return await_prompt(budget, silence_limit_s, console_.is_terminal());
    }
    // The first of ENQ, ACK, NAK or ESC to arrive (not echoed; other bytes are echoed plainly),
    // or control::none when the budget of empty polls ran out.
    wait_report wait_control(int budget) { return await_control(budget, nullptr); }
    // As wait_control(budget), in a wait that only the board ends: it also ends when the clock
    // reaches its silence limit, and every byte from the board restarts the clock.
    wait_report wait_control(int budget, silence_clock& clock) {
        return await_control(budget, &clock);
    }

    // The end exchange of both protocols (YMODEM's EOT, the packet protocol's end marker): up
    // to tries writes of the bytes, each followed by at most polls one-byte reads without
    // pause; an ACK (or the byte also_confirms, when it is not control::none) shows "E" and
    // ends it, any other byte shows "F". Returns the byte that confirmed the end, or
    // control::none when none came.
    control send_until_acknowledged(const void* data, std::uint32_t length, int tries, int polls,
                                    control also_confirms = control::none);

  private:
    prompt_outcome await_prompt(int budget, std::uint32_t silence_limit_s, bool marks);
    wait_report await_control(int budget, silence_clock* clock);

    platform::serial_port& port_;
    console& console_;
    progress unwatched_;
    progress* watcher_ = &unwatched_;
};

} // namespace serial
