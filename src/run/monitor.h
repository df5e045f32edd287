// The dialogue with the board's boot monitor, in the order of a run: the reset prompt, the
// download segment ("dls"), the loader upload ("yload" and the YMODEM batch), the switch to the
// working speed ("speed"), the start of the loader ("g"), and at the end the return to
// 9600 baud. Each step writes its command with one write, makes the pauses the monitor needs,
// and reads the reply with the link's receive primitives.
#pragma once

#include "run/speeds.h"
#include "serial/link.h"
#include "ymodem/batch.h"

#include <cstdint>
#include <span>

namespace run {

// The monitor is always first reached at this speed, and the board is left at it.
inline constexpr std::uint32_t monitor_baud = 9600;

// The closing command that takes the board back to 9600 baud. Three blanks after "speed", two
// after "96" and after "0": the form the monitor has always been sent at the end of a run.
inline constexpr char closing_speed_command[] = "speed   96  0  \n\r\n\r";

// silence_limit_s below: the longest silence in a prompt wait once the monitor has begun to
// talk (0: no limit).

// Writes a monitor command; a failed write is said on the console with the system's error
// number. True when every byte went.
bool send_command(serial::link& line, const char* command);

// Wakes the monitor with two new lines and waits for its prompt.
serial::prompt_outcome reach_prompt(serial::link& line, std::uint32_t silence_limit_s);

// One more new line and prompt, so that the monitor's greeting is behind the dialogue.
void settle_prompt(serial::link& line, std::uint32_t silence_limit_s);

// Asks the monitor for the download segment with "dls"; true with the segment in out.
bool query_download_address(serial::link& line, std::uint32_t silence_limit_s, std::uint32_t& out);

// Has the monitor receive the loader at segment:0 ("yload") and sends it as a YMODEM batch
// under its own file name.
ymodem::batch_report load_program(serial::link& line, std::uint32_t segment, const char* name,
                                  std::span<const std::uint8_t> program);

// Switches the monitor, then the port, to the working speed, once the command has left at the
// old one. A port that cannot follow is reported with the system's message.
serial::comms_outcome switch_speed(serial::link& line, std::uint32_t silence_limit_s,
                                   const speed_entry& speed);

// Starts the loader at segment:0 ("g").
bool start_program(serial::link& line, std::uint32_t segment);

// The closing command: the board back to 9600 baud (sent at whatever speed the port has), then
// the port too.
serial::comms_outcome return_to_monitor_speed(serial::link& line);

} // namespace run
