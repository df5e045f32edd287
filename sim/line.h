// The simulated board's end of the serial line: a pseudo-terminal whose slave
// the tool opens. It models what a UART and a cable do to the bytes: the time
// each byte takes at the line's speed (with --wire), garbling when the tool's
// port and the board run at different speeds, and injected byte faults.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>

namespace sim {

using clock = std::chrono::steady_clock;

// Thrown by the line when a session or the whole run has to end.
struct line_idle : std::runtime_error {
    line_idle() : std::runtime_error("idle") {}
};
// Thrown by the line when the board's power goes off (--power-file): the session ends there.
struct power_lost : std::runtime_error {
    power_lost() : std::runtime_error("power off") {}
};
enum class run_outcome { signal, timeout, vanished };
struct run_over : std::runtime_error {
    explicit run_over(run_outcome why) : std::runtime_error("run over"), reason(why) {}
    run_outcome reason;
};

// What the board is doing, as the trace shows it.
enum class line_phase { monitor, ymodem, loader };

struct byte_faults {
    double corrupt_in = 0, drop_in = 0;   // bytes from the tool
    double corrupt_out = 0, drop_out = 0; // bytes to the tool
};

struct line_counters {
    std::uint64_t garbled = 0;
    std::uint64_t faults = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
};

class line {
  public:
    line(bool wire, std::uint64_t seed) : wire_(wire), random_(seed) {}
    ~line();
    line(const line&) = delete;
    line& operator=(const line&) = delete;

    // Opens the pseudo-terminal (raw, 9600 8N1) and links PATH to its slave.
    void open(const std::string& link_path);
    const std::string& slave_path() const { return slave_path_; }

    void set_board_baud(std::uint32_t baud) { board_baud_ = baud; }
    std::uint32_t board_baud() const { return board_baud_; }
    // The speed the tool set on its port, as the slave's settings show it.
    std::uint32_t tool_baud() const;

    // Faults apply only while armed (the binary phases, not the monitor's text).
    void set_faults(const byte_faults& faults) { faults_ = faults; }
    void arm_faults(bool on) { armed_ = on; }

    // The next byte from the tool, or -1 after timeout_ms without one. Throws
    // line_idle after the idle time of silence, run_over at the run's end.
    int get(int timeout_ms);
    // Everything that has arrived so far is discarded.
    void flush_input();
    // Sends bytes to the tool (at the line's pace with --wire).
    void put(const void* data, std::size_t length);
    void put(const std::string& text) { put(text.data(), text.size()); }
    void pause(int milliseconds);
    // Answers nothing more: only the line ends this wait, by throwing line_idle after the idle
    // time or run_over at the run's end.
    [[noreturn]] void listen_forever();
    // Waits (answering nothing) until the tool has closed its port, at most
    // the given time, so that the tool's last steps still find the line.
    void wait_released(int milliseconds);

    // The board's end of the line goes away, as an unplugged USB serial adapter does: the
    // terminal is closed and its link removed, so that the tool's reads and writes fail.
    // Ends the run (run_over with run_outcome::vanished).
    [[noreturn]] void vanish();

    // Every byte in both directions goes to the trace file (see the man page for its format).
    void open_trace(const std::string& path);
    // The trace's clock starts again; its first line names the session.
    void start_session(std::size_t number);
    void set_phase(line_phase phase);
    // One line of the trace that tells of an event rather than bytes.
    void trace_event(const std::string& text);

    // --power-file: the board has power only while the file says "on". The line reads the file
    // every power_poll_ms; once the power is gone, every line operation throws power_lost.
    void set_power_file(const std::string& path) { power_file_ = path; }
    bool power_switched() const { return !power_file_.empty(); }
    // Waits, silent, until the file says "on"; what comes on the line meanwhile is lost (the
    // trace shows it).
    void wait_power_on();

    void set_idle(double seconds) { idle_ = std::chrono::duration<double>(seconds); }
    void set_deadline(clock::time_point deadline) { deadline_ = deadline; }
    void reset_activity() { last_activity_ = clock::now(); }

    line_counters counters;
    bool chance(double fraction);

  private:
    struct incoming {
        std::uint8_t value;
        std::uint32_t sent_at_baud; // the tool's speed when it sent the byte
        clock::time_point arrival;
    };
    int take(int timeout_ms);
    void read_available(int wait_ms);
    clock::duration byte_time(std::uint32_t baud) const;
    void check_end();
    bool power_file_says_on() const;
    // The longest a line operation waits between two reads of the power file.
    int poll_step(int milliseconds) const {
        return power_file_.empty() ? milliseconds : std::min(milliseconds, power_poll_ms);
    }
    static constexpr int power_poll_ms = 20;
    void trace_bytes(bool in, const std::uint8_t* bytes, std::size_t length);
    void flush_trace();

    bool wire_;
    std::mt19937_64 random_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string link_path_;
    std::uint32_t board_baud_ = 9600;
    byte_faults faults_;
    bool armed_ = false;
    std::deque<incoming> queue_;
    std::deque<std::uint8_t> garbage_;
    unsigned fast_sender_count_ = 0;
    clock::time_point last_arrival_{};
    clock::time_point tx_free_{};
    clock::time_point last_activity_ = clock::now();
    clock::time_point deadline_ = clock::time_point::max();
    std::chrono::duration<double> idle_{30.0};
    std::string power_file_;
    bool powered_ = false;
    clock::time_point power_read_at_{};
    line_phase phase_ = line_phase::monitor;
    // The trace: bytes from the tool are gathered into one line while they follow each other.
    std::FILE* trace_ = nullptr;
    clock::time_point session_start_ = clock::now();
    std::string trace_run_, trace_run_head_;
    clock::time_point trace_run_start_{}, trace_run_last_{};
};

// Set by the signal handler: the run ends at the next line operation.
extern volatile int stop_signal;

} // namespace sim
