// A command run through the system's shell (/bin/sh -c, cmd /c) with variables added to its
// environment, for the fixtures that switch a board's power: a relay, a USB hub's port power, a
// GPIO line. Its input is the null device; its output and its errors go to the tool's standard
// error, so that they never mix with the console's text on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class command_outcome {
    exited,      // it ended by itself; status holds its exit status
    signalled,   // a signal ended it; status holds the signal's number
    timed_out,   // it did not end within the limit and was killed
    not_started, // the shell could not be started; error holds the system's error number
};

struct command_report {
    command_outcome outcome = command_outcome::not_started;
    int status = 0;
    long error = 0;
};

// Runs command and waits for its end, at most limit_ms; a command that takes longer is killed
// (with what it started) and is timed_out. A signal to the tool does not cut the wait short:
// the command that switches the power off must run to its end after Ctrl-C too.
command_report run_command(const std::string& command,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           std::uint32_t limit_ms);

} // namespace platform
