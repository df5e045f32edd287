/*
 * Interprets the monitor's command lines. serve collects bytes from the line into a command,
 * echoing printable ones and handling erase, and hands each finished line to execute, which
 * answers and prompts. execute also drives the rest of the board: yload runs the YMODEM receiver
 * and records whether a program arrived, g starts the flash loader only after such a load to the
 * configured segment, and speed changes the line's rate. Around the receiver and the loader,
 * execute switches the line's phase and arms its faults, then restores both.
 */
#include "monitor.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {

namespace {

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// Accepts only SEGMENT:0, with a non-empty part before the colon that is all hexadecimal. "2000:0"
// gives 0x2000, while "2000:10", ":0" and "20g0:0" are refused.
bool parse_hex_address(const std::string& word, std::uint32_t& segment) {
    // "2000:0": the segment in hexadecimal, offset 0.
    const auto colon = word.find(':');
    if (colon == std::string::npos || colon == 0 || word.substr(colon + 1) != "0") {
        return false;
    }
    const std::string digits = word.substr(0, colon);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    if (*end != '\0') {
        return false;
    }
    segment = static_cast<std::uint32_t>(value);
    return true;
}

// Maps the tool's short speed codes to bit rates. 0 marks an unknown code, and execute then treats
// the whole line as an unknown command.
std::uint32_t speed_of(const std::string& code) {
    if (code == "96")
        return 9600;
    if (code == "19")
        return 19200;
    if (code == "38")
        return 38400;
    if (code == "56")
        return 57600;
    if (code == "115")
        return 115200;
    return 0;
}

} // namespace

void monitor::serve() {
    line& wire = board_.wire;
    std::string command;
    // A board whose power was just switched on greets on its own, as after a power-up by hand:
    // what the tool sent before has gone unheard.
    if (wire.power_switched()) {
        execute("");
    }
    while (!session_over_) {
        // A wait of a second with no byte only repeats the loop, so session_over_ is checked at
        // least once a second.
        const int b = wire.get(1000);
        if (b < 0) {
            continue;
        }
        // CR is Enter; the LF in front of it ("\n\r") changes nothing.
        if (b == '\r') {
            wire.put("\r\n");
            execute(command);
            command.clear();
            continue;
        }
        // Backspace and DEL remove the last character and erase it on the terminal. On an empty
        // line they send nothing.
        if (b == 0x08 || b == 0x7F) {
            if (!command.empty()) {
                command.pop_back();
                wire.put("\b \b");
            }
        } else if (b >= 0x20 && b <= 0x7E) {
            command.push_back(static_cast<char>(b));
            const char echo = static_cast<char>(b);
            wire.put(&echo, 1);
        }
        // Other bytes (line garbage, a stray ESC) are ignored.
    }
}

void monitor::execute(const std::string& command) {
    line& wire = board_.wire;
    const board_options& options = board_.options;
    session_record& record = board_.record;
    const std::vector<std::string> words = words_of(command);
    // A blank line (Enter alone, or the power-on call from serve) sends the greeting only the
    // first time, but a prompt every time.
    if (words.empty()) {
        if (options.no_colon) {
            wire.put("Orlik boot monitor 2.1 starting\r\n");
            wire.listen_forever();
        }
        if (!greeted_) {
            wire.put("Orlik boot monitor 2.1 (simulated)\r\n");
            if (!options.monitor_text.empty()) {
                wire.put(options.monitor_text.data(), options.monitor_text.size());
            }
            greeted_ = true;
        }
        prompt();
        return;
    }
    const std::string& verb = words[0];
    std::uint32_t segment = 0;
    if (verb == "dls" && words.size() == 1) {
        char text[64];
        if (options.dls_no_number) {
            std::snprintf(text, sizeof text, "Segment: ----\r\n");
        } else {
            // The segment goes out in hexadecimal, e.g. "Segment: 2000" for 0x2000, the same form
            // yload and g expect back.
            std::snprintf(text, sizeof text, "Segment: %X\r\n", options.segment);
        }
        wire.put(text);
        prompt();
        board_.vanish_at(vanish_phase::monitor, 1);
    } else if (verb == "yload" && words.size() == 2 && parse_hex_address(words[1], segment)) {
        // A load to any segment other than the configured one is refused before the receiver
        // starts, so record.segment keeps its earlier value.
        if (segment != options.segment) {
            wire.put("Bad load address\r\n");
            prompt();
            return;
        }
        record.segment = segment;
        wire.set_phase(line_phase::ymodem);
        wire.arm_faults(true);
        const bool loaded = receiver_.receive() == batch_outcome::loaded;
        wire.arm_faults(false);
        wire.set_phase(line_phase::monitor);
        // A failed load after a good one also clears program_loaded_, so g is refused until the
        // next good load.
        program_loaded_ = loaded;
        char text[128];
        if (loaded) {
            std::snprintf(text, sizeof text, "\r\nLoaded %s, %lld bytes\r\n",
                          record.program_name.c_str(),
                          static_cast<long long>(record.program_length));
        } else {
            std::snprintf(text, sizeof text, "\r\nLoad failed\r\n");
        }
        wire.put(text);
        prompt();
    } else if (verb == "speed" && words.size() == 3 && words[2] == "0" && speed_of(words[1]) != 0) {
        // The new speed holds right after the Enter; no answer is sent.
        // A misconfigured board (--speed-mismatch) takes another speed than asked.
        const std::uint32_t asked = speed_of(words[1]);
        // With --speed-mismatch, "speed 115 0" sets 57600, "speed 56 0" sets 38400, and "speed 96
        // 0" still sets 9600.
        wire.set_board_baud(
            options.speed_mismatch && asked != 9600 ? (asked == 57600 ? 38400 : 57600) : asked);
        // The tool's closing command, with its own spacing, ends a session; its
        // speed switch to 9600 ("speed 96 0") does not.
        if (command == "speed   96  0  ") {
            session_over_ = true;
        }
    } else if (verb == "g" && words.size() == 2 && parse_hex_address(words[1], segment)) {
        // g needs a program loaded by this monitor and the same segment it was loaded to.
        if (!program_loaded_ || segment != options.segment) {
            wire.put("No program loaded there\r\n");
            prompt();
            return;
        }
        record.loader_started = true;
        wire.set_phase(line_phase::loader);
        wire.arm_faults(true);
        loader_.run();
        wire.arm_faults(false);
        wire.set_phase(line_phase::monitor);
        wire.put("\r\n");
        prompt();
    } else {
        wire.put("Unknown command\r\n");
        prompt();
    }
}

} // namespace sim
