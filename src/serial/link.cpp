#include "serial/link.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace serial {

namespace {

// "[" the byte, a blank, its two hexadecimal digits, "]" and a line end.
void echo_bracket(console& out, std::uint8_t byte, char shown) {
    char text[8] = {'[', shown, ' '};
    std::snprintf(text + 3, sizeof text - 3, "%02x]\n", byte);
    out.write(text, 7);
}

// In UTF-8 the C1 controls are 0xC2 followed by 0x80..0x9F.
constexpr std::uint8_t utf8_c1_lead = 0xC2;

bool is_c1(std::uint8_t byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// On a terminal a 0xC2 is held until the next byte: before a C1 control it is that control's
// UTF-8 form and is shown in the bracket form with it; before anything else it goes as it came.
void show_held_lead(console& out, std::uint8_t byte) {
    if (is_c1(byte) && out.take_held()) {
        echo_bracket(out, utf8_c1_lead, '.');
    }
}

} // namespace

bool steers_terminal(std::uint8_t byte) {
    if (byte == ESC || is_c1(byte)) {
        return true;
    }
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\b' &&
           byte != '\a';
}

void echo_plain(console& out, std::uint8_t byte) {
    if (!out.is_terminal()) {
        out.write(reinterpret_cast<const char*>(&byte), 1);
        return;
    }
    show_held_lead(out, byte);
    if (steers_terminal(byte)) {
        echo_bracket(out, byte, '.');
    } else if (byte == utf8_c1_lead) {
        out.hold(reinterpret_cast<const char*>(&byte), 1);
    } else {
        out.write(reinterpret_cast<const char*>(&byte), 1);
    }
}

void echo_display(console& out, std::uint8_t byte) {
    const bool terminal = out.is_terminal();
    if (terminal) {
        show_held_lead(out, byte);
    }
    if ((byte >= 0x20 && byte <= 0x7F) || byte == '\n' || byte == '\r') {
        out.write(reinterpret_cast<const char*>(&byte), 1);
        return;
    }
    if (terminal && byte == utf8_c1_lead) {
        const char text[] = {'[', static_cast<char>(utf8_c1_lead), ' ', 'c', '2', ']', '\n'};
        out.hold(text, sizeof text);
        return;
    }
    const bool hidden = terminal && steers_terminal(byte);
    echo_bracket(out, byte, hidden ? '.' : static_cast<char>(byte));
}

comms_outcome link::setup_comms(std::uint32_t baud) {
    // A port that went away has been reported once; its settings calls fail without a word.
    if (gone()) {
        return comms_outcome::get_state_failed;
    }
    // These messages keep the names of the Win32 calls on every platform: operators and their
    // scripts know them in this form.
    platform::comm_state state;
    if (!port_.get_state(state)) {
        if (gone()) {
            return comms_outcome::get_state_failed;
        }
        console_.print_toned(tone::failure, "GetCommState failed with error %d.\n",
                             static_cast<int>(last_error()));
        return comms_outcome::get_state_failed;
    }
    state.baud_rate = baud;
    state.byte_size = 8;
    state.parity = platform::no_parity;
    state.stop_bits = platform::one_stop_bit;
    state.discard_null = false;
    if (!port_.set_state(state)) {
        if (gone()) {
            return comms_outcome::set_state_failed;
        }
        console_.print_toned(tone::failure, "SetCommState failed with error %d.\n",
                             static_cast<int>(last_error()));
        return comms_outcome::set_state_failed;
    }
    platform::comm_timeouts timeouts;
    if (!port_.get_timeouts(timeouts)) {
        if (gone()) {
            return comms_outcome::get_timeouts_failed;
        }
        console_.print_toned(tone::failure, "Error: GetCommTimeouts reported error number %d.\n",
                             static_cast<int>(last_error()));
        return comms_outcome::get_timeouts_failed;
    }
    // With these a one-byte read returns empty after about 10 ms of silence.
    timeouts.read_interval = 10;
    timeouts.read_total_multiplier = 10;
    if (!port_.set_timeouts(timeouts)) {
        if (gone()) {
            return comms_outcome::set_timeouts_failed;
        }
        console_.print_toned(tone::failure, "Error: SetCommTimeouts reported error number %d.\n",
                             static_cast<int>(last_error()));
        return comms_outcome::set_timeouts_failed;
    }
    return comms_outcome::ok;
}

bool link::write_all(const void* data, std::uint32_t length) {
    std::uint32_t written = 0;
    return port_.write(static_cast<const std::uint8_t*>(data), length, written) &&
           written == length;
}

bool link::write_text(const char* text) {
    return write_all(text, static_cast<std::uint32_t>(std::strlen(text)));
}

bool link::poll_byte(std::uint8_t& byte) {
    std::uint32_t count = 0;
    return port_.read(byte, count) && count == 1;
}

std::int32_t link::drain_echo(std::uint8_t* capture, int max) {
    std::int32_t count = 0;
    int kept = 0;
    std::uint8_t byte;
    while (!stopped() && poll_byte(byte)) {
        echo_display(console_, byte);
        ++count;
        if (capture != nullptr && max != 0) {
            capture[kept++] = byte;
            if (kept == max) {
                return count;
            }
        }
    }
    return count;
}

prompt_outcome link::await_prompt(int budget, std::uint32_t silence_limit_s, bool marks) {
    // The marks count the budget's empty polls, about 10 ms each: a mark a second, and the
    // seconds left are those of the budget, which ends the wait. Each drawing is at least as
    // long as the one before (a mark more, a digit less at most), so a carriage return redraws
    // the line with no control sequence, on every terminal.
    constexpr int polls_per_second = 100;
    marks = marks && budget > 0;
    const int whole_budget = budget;
    std::size_t drawn = 0;
    const auto show_marks = [&] {
        const int shown = (whole_budget - budget) / polls_per_second;
        const int seconds_left = (budget + polls_per_second - 1) / polls_per_second;
        std::string text = "\rWaiting for the monitor: ";
        text.append(static_cast<std::size_t>(shown), '.');
        if (shown > 0) {
            text.push_back(' ');
        }
        text.append(std::to_string(seconds_left));
        text.append(" s left");
        drawn = text.size() - 1;
        console_.write(text.data(), text.size());
    };
    if (marks) {
        show_marks();
    }
    // After the first byte the budget no longer counts: a monitor that has started to talk is
    // waited for until its prompt comes, or until it has been silent for the whole limit.
    std::optional<silence_clock> talking;
    std::uint8_t byte;
    while (!stopped()) {
        if (poll_byte(byte)) {
            if (marks) {
                // The board's text takes the line the marks had: blanks over them.
                marks = false;
                std::string blank(drawn + 2, ' ');
                blank.front() = '\r';
                blank.back() = '\r';
                console_.write(blank.data(), blank.size());
            }
            echo_plain(console_, byte);
            if (talking) {
                talking->heard(now());
            } else {
                talking.emplace(silence_limit_s, "the monitor's prompt", now());
            }
            if (byte == ':') {
                return prompt_outcome::seen;
            }
        } else if (talking) {
            if (talking->limit_reached(console_)) {
                return prompt_outcome::silence_limit;
            }
        } else if (budget > 0 && --budget == 0) {
            if (marks) {
                show_marks();
                console_.write("\n", 1);
            }
            return prompt_outcome::budget_spent;
        } else if (marks && (whole_budget - budget) % polls_per_second == 0) {
            show_marks();
        }
    }
    return prompt_outcome::stopped;
}

wait_report link::await_control(int budget, silence_clock* clock) {
    std::uint8_t byte;
    while (!stopped()) {
        if (poll_byte(byte)) {
            if (clock != nullptr) {
                clock->heard(now());
            }
            if (byte == ESC || byte == ACK || byte == NAK || byte == ENQ) {
                return {static_cast<control>(byte), wait_outcome::received};
            }
            echo_plain(console_, byte);
            continue;
        }
        if (budget <= 0) {
            return {control::none, wait_outcome::budget_spent};
        }
        if (clock != nullptr && clock->limit_reached(console_)) {
            return {control::none, wait_outcome::silence_limit};
        }
        console_.pause_ms(1);
        --budget;
    }
    return {control::none, wait_outcome::stopped};
}

control link::send_until_acknowledged(const void* data, std::uint32_t length, int tries, int polls,
                                      control also_confirms) {
    for (int attempt = 0; attempt < tries && !stopped(); ++attempt) {
        // A failed write shows up as the missing ACK: the exchange tries again.
        write_all(data, length);
        for (int poll = 0; poll < polls; ++poll) {
            std::uint8_t reply = 0;
            if (!poll_byte(reply)) {
                continue;
            }
            const bool confirmed =
                reply == ACK || (also_confirms != control::none &&
                                 reply == static_cast<std::uint8_t>(also_confirms));
            console_.print(confirmed ? "E" : "F");
            if (confirmed) {
                return static_cast<control>(reply);
            }
        }
    }
    return control::none;
}

} // namespace serial
