#include "run/monitor.h"

#include <cstdio>
#include <cstring>

#include "run/numbers.h"

namespace run {

namespace {

constexpr char reset_line[] = "\n\r";

} // namespace

bool send_command(serial::link& line, const char* command) {
    if (line.write_text(command)) {
        return true;
    }
    if (!line.stopped()) {
        line.out().print_toned(serial::tone::failure,
                               "\nWriting to the serial port failed (error %ld).\n",
                               line.last_error());
    }
    return false;
}

serial::prompt_outcome reach_prompt(serial::link& line, std::uint32_t silence_limit_s) {
    // The board is powered up now: its monitor answers the new lines with its prompt.
    send_command(line, reset_line);
    send_command(line, reset_line);
    line.out().pause_ms(200);
    return line.wait_for_first_prompt(serial::long_budget, silence_limit_s);
}

void settle_prompt(serial::link& line, std::uint32_t silence_limit_s) {
    send_command(line, reset_line);
    line.out().pause_ms(200);
    line.wait_for_prompt(serial::prompt_budget, silence_limit_s);
}

bool query_download_address(serial::link& line, std::uint32_t silence_limit_s, std::uint32_t& out) {
    // 1. Whatever the monitor still had to say is shown first.
    line.drain_echo(nullptr, 0);
    // 2. The command; the reply is "Segment:" then the segment in hexadecimal.
    if (!send_command(line, "dls\n\r") ||
        line.wait_for_prompt(serial::prompt_budget, silence_limit_s) !=
            serial::prompt_outcome::seen) {
        return false;
    }
    // 3. The number follows the colon: up to 100 bytes of it are kept as text.
    line.out().pause_ms(50);
    std::uint8_t reply[101];
    const std::int32_t count = line.drain_echo(reply, 100);
    if (count == 0) {
        return false;
    }
    reply[count < 100 ? count : 100] = '\0';
    const char* text = reinterpret_cast<const char*>(reply);
    if (!read_hex(text, out)) {
        line.out().print_toned(serial::tone::failure, "Unable to convert Havrel dls address: %s\n",
                               text);
        return false;
    }
    return true;
}

ymodem::batch_report load_program(serial::link& line, std::uint32_t segment, const char* name,
                                  std::span<const std::uint8_t> program) {
    // A name that block 0 cannot carry is refused before the monitor is told anything.
    if (!ymodem::name_fits(name, program.size())) {
        line.out().print_toned(
            serial::tone::failure,
            "Loader name too long for the YMODEM header (%zu characters, at most "
            "%zu): %s\n",
            std::strlen(name), ymodem::longest_name(program.size()), name);
        return ymodem::batch_report{ymodem::batch_outcome::name_too_long};
    }
    char command[32];
    std::snprintf(command, sizeof command, "yload %x:0\n\r", segment);
    if (!send_command(line, command)) {
        return ymodem::batch_report{};
    }
    // The monitor's receiver starts; what it prints meanwhile is shown.
    line.out().pause_ms(1000);
    line.drain_echo(nullptr, 0);
    return ymodem::ymodem_send_file(line, name, program);
}

serial::comms_outcome switch_speed(serial::link& line, std::uint32_t silence_limit_s,
                                   const speed_entry& speed) {
    // The monitor's prompt after the batch, then its speed command; the port follows once the
    // command has left at the old speed, and the monitor is given time to switch.
    line.out().pause_ms(200);
    line.wait_for_prompt(serial::prompt_budget, silence_limit_s);
    char command[32];
    std::snprintf(command, sizeof command, "speed %d 0\n\r\n\r", speed.code);
    send_command(line, command);
    line.out().pause_ms(500);
    const serial::comms_outcome result = line.setup_comms(speed.baud);
    if (result == serial::comms_outcome::ok) {
        line.out().pause_ms(2000);
    }
    return result;
}

bool start_program(serial::link& line, std::uint32_t segment) {
    char command[32];
    std::snprintf(command, sizeof command, "g %x:0\n\r", segment);
    return send_command(line, command);
}

serial::comms_outcome return_to_monitor_speed(serial::link& line) {
    send_command(line, closing_speed_command);
    line.drain_echo(nullptr, 0);
    return line.setup_comms(monitor_baud);
}

} // namespace run
