// A scripted in-memory link for the protocol tests: it stands in the port and
// the host, and holds the console and the serial link that the protocol code is
// given (out, line). Each write of the tool takes the next scripted reply (bytes,
// empty polls, failed reads) and queues it for the tool's reads; the test then
// looks at every write, the console text, the pauses and the polls.
#pragma once

#include "platform/platform.h"
#include "serial/link.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

struct read_event {
    // signal: the run is interrupted by the signal numbered error when the tool reaches this
    // read, which then comes back empty.
    enum kind_t { byte, empty, failure, signal } kind = empty;
    std::uint8_t value = 0;
    long error = 0;
};

// What the peer answers to one write: read events, and whether the write fails.
struct reply {
    std::vector<read_event> events;
    bool write_fails = false;
    std::uint32_t write_short_by = 0;
    int raise_signal = 0; // the run is interrupted by this signal when the write is taken
    std::function<void()> when_taken; // done when the write is taken, e.g. a file changed

    reply& text(const std::string& s) {
        for (unsigned char c : s) {
            events.push_back({read_event::byte, c, 0});
        }
        return *this;
    }
    reply& data(std::initializer_list<std::uint8_t> values) {
        for (auto v : values) {
            events.push_back({read_event::byte, v, 0});
        }
        return *this;
    }
    reply& silence(int polls) {
        for (int i = 0; i < polls; ++i) {
            events.push_back({read_event::empty, 0, 0});
        }
        return *this;
    }
    reply& then(std::function<void()> action) {
        when_taken = std::move(action);
        return *this;
    }
    reply& interrupt(int signal_number) {
        raise_signal = signal_number;
        return *this;
    }
    reply& fail_read(long error) {
        events.push_back({read_event::failure, 0, error});
        return *this;
    }
    // A signal that comes while the tool reads, between two writes.
    reply& interrupt_read(int signal_number) {
        events.push_back({read_event::signal, 0, signal_number});
        return *this;
    }
};

inline reply answer(std::initializer_list<std::uint8_t> values) {
    return reply{}.data(values);
}
inline reply answer_text(const std::string& s) {
    return reply{}.text(s);
}
inline reply failed_write() {
    reply r;
    r.write_fails = true;
    return r;
}

class scripted_link final : public platform::serial_port, public platform::host {
  public:
    scripted_link() = default;
    scripted_link(const scripted_link&) = delete;
    scripted_link& operator=(const scripted_link&) = delete;

    // What the protocol code is given: the console and the link over this script.
    serial::console out{*this};
    serial::link line{*this, out};

    // Replies, one per write, in order; writes beyond the script get no reply.
    std::deque<reply> replies;
    // Bytes already on the line before the first write.
    void preload(const reply& r) { queue(r); }

    std::vector<bytes> writes;
    std::string console;
    std::vector<std::uint32_t> pauses;
    int empty_polls = 0;
    int reads = 0;
    int purges = 0;
    int key_waits = 0;
    int wait_sents = 0;
    int signal = 0;
    // Configuration faults for setup_comms.
    bool fail_get_state = false, fail_set_state = false, fail_get_timeouts = false,
         fail_set_timeouts = false;
    long error_number = 0;
    platform::comm_state state{};
    platform::comm_timeouts timeouts{};

    std::size_t pending() const { return incoming_.size(); }

    // serial_port
    bool get_state(platform::comm_state& s) override {
        if (fail_get_state) {
            return false;
        }
        s = state;
        return true;
    }
    bool set_state(const platform::comm_state& s) override {
        if (fail_set_state) {
            return false;
        }
        state = s;
        return true;
    }
    bool get_timeouts(platform::comm_timeouts& t) override {
        if (fail_get_timeouts) {
            return false;
        }
        t = timeouts;
        return true;
    }
    bool set_timeouts(const platform::comm_timeouts& t) override {
        if (fail_set_timeouts) {
            return false;
        }
        timeouts = t;
        return true;
    }
    bool read(std::uint8_t& byte, std::uint32_t& count) override {
        ++reads;
        count = 0;
        if (incoming_.empty()) {
            ++empty_polls;
            clock += std::chrono::milliseconds(10);
            return true;
        }
        const read_event event = incoming_.front();
        incoming_.pop_front();
        switch (event.kind) {
        case read_event::byte:
            byte = event.value;
            count = 1;
            return true;
        case read_event::empty:
            ++empty_polls;
            clock += std::chrono::milliseconds(10);
            return true;
        case read_event::failure:
            error_number = event.error;
            return false;
        case read_event::signal:
            signal = static_cast<int>(event.error);
            ++empty_polls;
            return true;
        }
        return true;
    }
    bool write(const std::uint8_t* data, std::uint32_t length, std::uint32_t& written) override {
        writes.emplace_back(data, data + length);
        reply r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        }
        if (r.raise_signal != 0) {
            signal = r.raise_signal;
        }
        if (r.when_taken) {
            r.when_taken();
        }
        if (r.write_fails) {
            written = 0;
            error_number = 5;
            return false;
        }
        written = length - r.write_short_by;
        queue(r);
        return true;
    }
    void wait_sent() override { ++wait_sents; }
    // Bytes that have come and wait to be read (empty polls in the script end the count).
    std::uint32_t queued_input() override {
        std::uint32_t n = 0;
        for (const auto& event : incoming_) {
            if (event.kind != read_event::byte) {
                break;
            }
            ++n;
        }
        return n;
    }
    void purge() override {
        ++purges;
        incoming_.clear();
    }
    long last_error() const override { return error_number; }
    // The modem lines and the breaks, in order with the pauses between them: "D1" (DTR set),
    // "R0" (RTS cleared), "B1"/"B0" (a break begun/ended), "W300" (a pause of 300 ms).
    std::vector<std::string> line_steps;
    // The modem-line calls fail with this error number from the call numbered fail_line_call
    // on (counted from 1); 0: they never fail.
    int fail_line_call = 0;
    int line_calls = 0;
    bool set_dtr(bool set) override { return line_call(set ? "D1" : "D0"); }
    bool set_rts(bool set) override { return line_call(set ? "R1" : "R0"); }
    bool set_break(bool on) override { return line_call(on ? "B1" : "B0"); }

    // host: the port it opens is this script, so that a whole run can be scripted.
    platform::open_report open_port(const char* name) override {
        opened = name;
        return platform::opened(std::make_unique<forwarding_port>(*this));
    }
    std::string opened;
    void console_write(const char* text, std::size_t length) override {
        console.append(text, length);
    }
    // The console stands for a terminal (set before the first echo).
    bool terminal = false;
    bool console_is_terminal() const override { return terminal; }
    // The keyboard is a terminal: an operator is there to read the notice of a long wait.
    bool keyboard = false;
    bool keyboard_is_terminal() const override { return keyboard; }
    // The terminal's width (0: a console that cannot move its cursor within a line).
    int columns = 0;
    int console_columns() const override { return columns; }
    // The environment the run sees (NO_COLOR): name=value pairs; none by default.
    std::vector<std::pair<std::string, std::string>> environment_values;
    std::string environment(const char* name) const override {
        for (const auto& [key, value] : environment_values) {
            if (key == name) {
                return value;
            }
        }
        return {};
    }
    void pause_ms(std::uint32_t ms) override {
        pauses.push_back(ms);
        line_steps.push_back("W" + std::to_string(ms));
        clock += std::chrono::milliseconds(ms);
    }
    // The script's own time: each empty poll takes the port's 10 ms, each pause its length.
    std::chrono::steady_clock::time_point now() const override { return clock; }
    std::chrono::steady_clock::time_point clock{};
    // The run is interrupted by this signal while it waits for a key (0: no signal).
    int signal_at_key_wait = 0;
    void wait_key() override {
        ++key_waits;
        if (signal_at_key_wait != 0) {
            signal = signal_at_key_wait;
        }
    }
    int interrupted() const override { return signal; }

    // All bytes the tool wrote, in order.
    bytes wire() const {
        bytes all;
        for (const auto& w : writes) {
            all.insert(all.end(), w.begin(), w.end());
        }
        return all;
    }

  private:
    // The port a scripted run opens: every call goes to the script.
    class forwarding_port final : public platform::serial_port {
      public:
        explicit forwarding_port(scripted_link& to) : to_(to) {}
        bool get_state(platform::comm_state& s) override { return to_.get_state(s); }
        bool set_state(const platform::comm_state& s) override { return to_.set_state(s); }
        bool get_timeouts(platform::comm_timeouts& t) override { return to_.get_timeouts(t); }
        bool set_timeouts(const platform::comm_timeouts& t) override { return to_.set_timeouts(t); }
        bool read(std::uint8_t& byte, std::uint32_t& count) override {
            return to_.read(byte, count);
        }
        bool write(const std::uint8_t* data, std::uint32_t length,
                   std::uint32_t& written) override {
            return to_.write(data, length, written);
        }
        void wait_sent() override { to_.wait_sent(); }
        void purge() override { to_.purge(); }
        long last_error() const override { return to_.last_error(); }
        std::uint32_t queued_input() override { return to_.queued_input(); }
        bool set_dtr(bool set) override { return to_.set_dtr(set); }
        bool set_rts(bool set) override { return to_.set_rts(set); }
        bool set_break(bool on) override { return to_.set_break(on); }

      private:
        scripted_link& to_;
    };

    bool line_call(const char* step) {
        if (fail_line_call != 0 && ++line_calls >= fail_line_call) {
            error_number = 25;
            return false;
        }
        line_steps.push_back(step);
        return true;
    }

    void queue(const reply& r) {
        incoming_.insert(incoming_.end(), r.events.begin(), r.events.end());
    }
    std::deque<read_event> incoming_;
};

// Counts the non-overlapping occurrences of a piece of console text.
inline int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++n;
    }
    return n;
}

} // namespace test
