// The serial link: the open port, its configuration, and the receive primitives that poll the
// line byte by byte and echo what the board sends on the console. Every protocol step reaches
// the line through a link it is given; nothing about the port lives anywhere else, so one
// process can hold several links and a test can put a scripted port behind one.
#pragma once

#include "platform/platform.h"
#include "serial/console.h"
#include "serial/control.h"

#include <cstddef>
#include <cstdint>

namespace serial {

// Budgets of empty polls used with the receive primitives.
inline constexpr int short_budget = 100;
inline constexpr int prompt_budget = 1500;
inline constexpr int long_budget = 3000;

// How a configuration of the port ended. The values are the codes the console shows
// ("Error configuring serial port: %d"); comms_code turns a result into one.
enum class comms_result : int {
    ok = 0,
    get_state_failed = 2,
    set_state_failed = 3,
    get_timeouts_failed = 4,
    set_timeouts_failed = 5,
};

constexpr int comms_code(comms_result result) {
    return static_cast<int>(result);
}

// The echo forms of what the board sends. The plain form is the byte itself; the display form
// (used when the line is drained) shows bytes 0x20..0x7F, LF and CR as they are and every other
// byte as "[" the raw byte, a blank, two hexadecimal digits "]" and a line end. Both write to
// the console and nowhere else.
//
// On a terminal a garbled line or a misbehaving loader must not steer the operator's terminal:
// there both forms show a byte that can (see steers_terminal) in the bracket form with a '.' in
// place of the raw byte. With the console a file or a pipe every byte stays as it is.
void echo_plain(console& out, std::uint8_t byte);
void echo_display(console& out, std::uint8_t byte);

// ESC, the one-byte CSI 0x9B and the C0 controls other than TAB, LF, CR, BS and BEL: the bytes
// that reset, retitle or switch the character set of a terminal.
bool steers_terminal(std::uint8_t byte);

class link {
  public:
    link(platform::serial_port& port, console& out) : port_(port), console_(out) {}
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    console& out() { return console_; }
    platform::serial_port& port() { return port_; }
    int interrupted() const { return console_.interrupted(); }

    // Configures the port for 8N1 at the given speed with ~10 ms one-byte polls. A failed step
    // prints the system's message with its error number; later steps are not attempted.
    comms_result setup_comms(std::uint32_t baud);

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
    // True when ':' arrived; false when the budget of empty polls ran out before any byte came.
    // Once the board has started to talk the budget no longer counts.
    bool wait_prompt(int budget);
    // The first of ENQ, ACK, NAK or ESC to arrive (not echoed; other bytes are echoed plainly),
    // or control::none when the budget of empty polls ran out.
    control wait_control(int budget);

    // The end exchange of both protocols (YMODEM's EOT, the packet protocol's end marker): up
    // to tries writes of the bytes, each followed by at most polls one-byte reads without
    // pause; an ACK shows "E" and ends it, any other byte shows "F". True when an ACK came.
    bool send_until_acknowledged(const void* data, std::uint32_t length, int tries, int polls);

  private:
    platform::serial_port& port_;
    console& console_;
};

} // namespace serial
