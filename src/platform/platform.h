// The thin layer between the tool's logic and the operating system: the serial
// port, the console, pauses and the key wait. The logic under src/serial,
// src/ymodem, src/flash, src/container and src/run sees only these interfaces;
// the POSIX implementation (posix_platform.cpp) or the Win32 one sits behind them,
// chosen in one place by the build, and the tests put a scripted link here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The format checking of printf-style functions. MinGW's C++ runtime formats as C99 does (%zu
// included), so the format is checked as GNU printf there, not as the older Microsoft one.
#ifdef __MINGW32__
#define VANTREL_PRINTF_FORMAT gnu_printf
#else
#define VANTREL_PRINTF_FORMAT printf
#endif

namespace platform {

// The time that bytes take on the line at 8N1: 10 bit times each. Ports whose write and
// drain calls return before the bytes have left (pseudo-terminals, USB adapters) account
// the time on the wire with it.
inline std::chrono::microseconds wire_time(std::uint64_t bytes, std::uint32_t baud) {
    return std::chrono::microseconds(baud != 0 ? bytes * 10'000'000u / baud : 0);
}

// The line settings the tool changes. Everything the port has besides these
// (flow control, handshake lines, special characters) is kept by the
// implementation from the last get_state() call.
struct comm_state {
    std::uint32_t baud_rate = 0;
    std::uint8_t byte_size = 8;
    std::uint8_t parity = 0;    // 0: none
    std::uint8_t stop_bits = 0; // 0: one stop bit
    bool discard_null = false;  // drop received 0x00 bytes
};

inline constexpr std::uint8_t no_parity = 0;
inline constexpr std::uint8_t one_stop_bit = 0;

// Read and write time-outs in milliseconds, with the meaning of the Win32 fields:
// a one-byte read returns empty after read_total_multiplier + read_total_constant
// ms of silence.
struct comm_timeouts {
    std::uint32_t read_interval = 0;
    std::uint32_t read_total_multiplier = 0;
    std::uint32_t read_total_constant = 0;
    std::uint32_t write_total_multiplier = 0;
    std::uint32_t write_total_constant = 0;
};

class serial_port {
  public:
    virtual ~serial_port() = default;

    virtual bool get_state(comm_state& state) = 0;
    virtual bool set_state(const comm_state& state) = 0;
    virtual bool get_timeouts(comm_timeouts& timeouts) = 0;
    virtual bool set_timeouts(const comm_timeouts& timeouts) = 0;

    // Polls one byte: false when the call failed; otherwise count is 1 with the
    // byte, or 0 when the read time-out passed with nothing received.
    virtual bool read(std::uint8_t& byte, std::uint32_t& count) = 0;
    // Sends the whole buffer; false when the call failed, written tells how many went.
    virtual bool write(const std::uint8_t* data, std::uint32_t length, std::uint32_t& written) = 0;
    // Returns when everything written so far has left the port (at the line's
    // speed), so that a reply window can be counted from the last byte sent.
    virtual void wait_sent() = 0;
    // Discards both the transmit and the receive buffers.
    virtual void purge() = 0;
    // The system error number of the last failed call.
    virtual long last_error() const = 0;
    // True once a call has failed because the device went away (an adapter pulled out, a board
    // with its own USB serial chip that lost power, the far end of a pseudo-terminal closed):
    // every later call fails too, and the run can only end.
    virtual bool gone() const { return false; }
    // The bytes received and not read yet, as far as the driver tells.
    virtual std::uint32_t queued_input() { return 0; }
    // The modem lines that a fixture switches the board's power or reset with: DTR and RTS set
    // (true) or cleared, and a break held on the transmit line (true) or ended. False when the
    // call failed or the port has no such lines; last_error() tells why.
    virtual bool set_dtr(bool /*set*/) { return false; }
    virtual bool set_rts(bool /*set*/) { return false; }
    virtual bool set_break(bool /*on*/) { return false; }
};

// The system error number that marks an aborted read (the call was interrupted
// before any byte came); the packet exchange treats it apart from other failures.
extern const long read_aborted_error;

// How the open of a serial port ended.
enum class open_outcome {
    opened,
    missing,    // no such device
    busy,       // another program has it open or locked
    permission, // this user may not open it
    other,      // not a serial port, or another failure
};

// The port, or why there is none: the kind of failure, the system's error number and its text.
// Nothing is printed: the run says it, with a hint on what to do (ports/hints.h).
struct open_report {
    open_outcome outcome = open_outcome::other;
    std::unique_ptr<serial_port> port; // set when opened
    // The device the name stands for here ("/dev/ttyS2" for COM3 on POSIX systems); the name
    // itself where it names its device (a path, and every name on Windows).
    std::string device;
    long error = 0;      // the system's error number
    std::string message; // the system's text for it
};

// The report of an open that gave this port.
inline open_report opened(std::unique_ptr<serial_port> port) {
    open_report report;
    report.outcome = open_outcome::opened;
    report.port = std::move(port);
    return report;
}

class host {
  public:
    virtual ~host() = default;

    // Opens the port exclusively; a report without a port when it is missing, in use or not a
    // serial port.
    virtual open_report open_port(const char* name) = 0;
    // Console output: each call's bytes are on the console when it returns.
    virtual void console_write(const char* text, std::size_t length) = 0;
    // True when the console output is a terminal (not a file or a pipe): the echo of the line
    // then keeps the bytes that would steer the terminal away from it.
    virtual bool console_is_terminal() const { return false; }
    // The columns of the terminal the console shows, or 0 where the console cannot move its
    // cursor within a line (then the progress's additions that redraw in place are left out).
    virtual int console_columns() const { return 0; }
    virtual void pause_ms(std::uint32_t milliseconds) = 0;
    // A pause that a signal does not cut short: the closing bytes of an interrupted run keep
    // the silences their receiver relies on.
    virtual void hold_ms(std::uint32_t milliseconds) { pause_ms(milliseconds); }
    // Waits for one key press without echo; returns at once without a console.
    virtual void wait_key() = 0;
    // The number of the signal (Ctrl-C, termination) that asked the run to stop, or 0.
    // Once it is set, reads fail as aborted and pauses return early, so every loop
    // of the protocol comes back to its caller promptly.
    virtual int interrupted() const = 0;
    // The system's text for an error number of a port call.
    virtual std::string error_text(long error) const;
    // The value of an environment variable of the process (NO_COLOR), empty when it is not set.
    virtual std::string environment(const char* /*name*/) const { return {}; }
    // Whether a keyboard is there to press Ctrl-C (standard input is a terminal).
    virtual bool keyboard_is_terminal() const { return false; }
    // Monotonic time: every wait of the tool measures its silences with it.
    virtual std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now();
    }
};

// The implementation for the platform the tool was built for.
host& native_host();

// Opens the null device on each of the standard descriptors (input, output, error) that is
// closed. Called first thing in main: a port, a file or a log opened later would otherwise take
// the lowest free number, and the console's text would go to it.
void open_standard_descriptors();

// Whether something (a file, a device, a folder) exists at the path.
bool path_exists(const char* path);

// The machine's name, as the system gives it (gethostname, GetComputerNameA), for the run
// record; empty when the system gives none.
std::string host_name();

// An inherited file descriptor that a watching program reads (vantrel --events): whether it
// is open, and how a write of one line to it ended (descriptor_writer.h).
enum class write_outcome {
    written,
    skipped, // the descriptor could not take the line in time
    failed,  // the reader has gone, or the descriptor is not usable
};
bool descriptor_is_open(int fd);
// Open, and open for writing (not a descriptor opened read-only).
bool descriptor_is_writable(int fd);

// The run log: a file (or a FIFO, a device) opened for appending before the run begins.
// A FIFO that no program reads is refused at once (no_reader) instead of blocking the open.
enum class log_open_outcome {
    opened,
    no_reader, // a FIFO with no reader
    failed,    // errno tells why
};
log_open_outcome open_log(const char* path, int& fd);
// True when the regular file behind fd (named path) ends in a line without its line end: a
// record cut short by an earlier writer.
bool log_ends_torn(int fd, const char* path);
// Writes the whole text; false with errno set when a write failed (a full disk, the file size
// limit, a FIFO whose reader has gone).
bool write_whole(int fd, const char* text, std::size_t length);
void close_descriptor(int fd);

// After the clean-up of a run that a signal stopped: ends the process by that signal, its
// default action raised again, so that a parent (a shell running a chain of commands) sees
// it end by the signal. Where the system has no such signals, it ends with 128 + the number.
// Returns at once for 0.
void end_by_signal(int signal_number);

} // namespace platform
