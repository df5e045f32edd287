/*
 * Reads the '|'-separated power sequences of the command line into steps, plays them on the port's
 * modem lines, and switches a board's power by a shell command and a sequence in the order each
 * direction needs. read_power_sequence cuts the text at each bar and hands each piece to
 * read_step, which fills either a step or an error. run_power_sequence drives the steps through
 * the port and the host and stops at the first line call that fails. switch_power joins the
 * command and the sequence, prints one console line for each action that went well, and returns
 * the first failure's text or an empty string.
 */
#include "run/power.h"

#include "platform/command.h"

#include <initializer_list>
#include <string_view>

namespace run {

namespace {

// The pieces one after another. (GCC 12 takes chains of operator+ on strings for overlapping
// copies in optimized builds, a false warning that warnings as errors would stop on.)
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) {
        text.append(piece);
    }
    return text;
}

// The step's text as the command line gives it ("R1", "W300").
std::string step_text(const power_step& step) {
    switch (step.kind) {
    case power_step_kind::dtr:
        return step.value != 0 ? "D1" : "D0";
    case power_step_kind::rts:
        return step.value != 0 ? "R1" : "R0";
    case power_step_kind::line_break:
        return joined({"B", std::to_string(step.value)});
    case power_step_kind::wait:
        return joined({"W", std::to_string(step.value)});
    }
    // Only a value outside the four kinds reaches this line, because each listed kind returns
    // above.
    return "";
}

// One step's text: a letter and its value.
bool read_step(std::string_view text, power_step& step, std::string& error) {
    // A doubled or trailing bar ("D1||W5", "D1|") gives an empty piece, and the empty piece is
    // refused here.
    if (text.empty()) {
        error = "an empty step";
        return false;
    }
    const std::string shown(text);
    const char letter = text[0];
    const std::string_view value = text.substr(1);
    if (letter == 'D' || letter == 'R') {
        // The value must be exactly one digit, so "D", "D01" and "D2" are all refused.
        if (value != "0" && value != "1") {
            const std::string_view name = letter == 'D' ? "D" : "R";
            error = joined({"\"", shown, "\" is not ", name, "0 or ", name, "1"});
            return false;
        }
        step.kind = letter == 'D' ? power_step_kind::dtr : power_step_kind::rts;
        step.value = value == "1" ? 1 : 0;
        return true;
    }
    if (letter != 'B' && letter != 'W') {
        error = joined({"\"", shown, "\" is no step (D0, D1, R0, R1, B<ms> or W<ms>)"});
        return false;
    }
    std::uint32_t ms = 0;
    // Allowing at most five digits keeps ms below 100000, so ms * 10 cannot overflow. Once a
    // non-digit clears ok, ms stops changing. For example, "W300" builds 3, 30, 300. "W60001"
    // passes the digit test but is above the limit. "W000060" is refused for its length even
    // though its value is 60.
    bool ok = !value.empty() && value.size() <= 5;
    for (const char c : value) {
        ok = ok && c >= '0' && c <= '9';
        ms = ok ? ms * 10 + static_cast<std::uint32_t>(c - '0') : ms;
    }
    if (!ok || ms > max_power_step_ms) {
        error = joined({"\"", shown, "\" needs a whole number of milliseconds from 0 to ",
                        std::to_string(max_power_step_ms), " after ", letter == 'B' ? "B" : "W"});
        return false;
    }
    step.kind = letter == 'B' ? power_step_kind::line_break : power_step_kind::wait;
    step.value = ms;
    return true;
}

// The reason a command failed, from its report.
std::string command_failure(const platform::command_report& report) {
    switch (report.outcome) {
    case platform::command_outcome::exited:
        return joined({"exit status ", std::to_string(report.status)});
    case platform::command_outcome::signalled:
        return joined({"ended by signal ", std::to_string(report.status)});
    case platform::command_outcome::timed_out:
        // With the 10000 ms limit this reads "no end in 10 s, killed".
        return joined({"no end in ", std::to_string(power_command_limit_ms / 1000), " s, killed"});
    case platform::command_outcome::not_started:
        break;
    }
    // not_started, and any outcome not listed above, falls through to here and reports the
    // system's error number.
    return joined({"the shell could not be started: error ", std::to_string(report.error)});
}

} // namespace

// Each search starts just past the last bar. "D1|W100|R0" gives the pieces "D1", "W100" and "R0".
// Empty text gives one empty piece and so an error. A bad piece clears the steps already read, so
// a reading holds either steps or an error, never both.
sequence_reading read_power_sequence(std::string_view text) {
    sequence_reading reading;
    std::size_t at = 0;
    for (;;) {
        const std::size_t bar = text.find('|', at);
        const std::string_view piece =
            text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at);
        power_step step;
        if (!read_step(piece, step, reading.error)) {
            reading.steps.clear();
            return reading;
        }
        reading.steps.push_back(step);
        if (bar == std::string_view::npos) {
            return reading;
        }
        at = bar + 1;
    }
}

// The steps run in order, and the first failed call ends the run. The report then carries that
// step's zero-based index and the port's last error, taken right after the failure.
sequence_report run_power_sequence(platform::serial_port& port, platform::host& host,
                                   const std::vector<power_step>& steps) {
    sequence_report report;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const power_step& step = steps[i];
        bool ok = true;
        switch (step.kind) {
        case power_step_kind::dtr:
            ok = port.set_dtr(step.value != 0);
            break;
        case power_step_kind::rts:
            ok = port.set_rts(step.value != 0);
            break;
        case power_step_kind::line_break:
            // When the break cannot be set, neither the hold nor the clear runs. A wait step
            // cannot fail.
            ok = port.set_break(true);
            if (ok) {
                host.hold_ms(step.value);
                ok = port.set_break(false);
            }
            break;
        case power_step_kind::wait:
            host.hold_ms(step.value);
            break;
        }
        if (!ok) {
            report.outcome = sequence_outcome::line_failed;
            report.failed_step = i;
            report.error = port.last_error();
            return report;
        }
    }
    return report;
}

std::string switch_power(platform::serial_port& port, serial::console& out,
                         const power_settings& power, const std::string& port_name, bool on) {
    const char* const way = on ? "on" : "off";
    // An empty command counts as no action. The command sees the port's name and "on" or "off" in
    // its environment. Only a normal exit with status 0 counts as success; a signal, a timeout or
    // a failed start counts as failure.
    const auto command = [&]() -> std::string {
        if (power.command.empty()) {
            return "";
        }
        const platform::command_report report = platform::run_command(
            power.command, {{"VANTREL_PORT", port_name}, {"VANTREL_POWER", way}},
            power_command_limit_ms);
        if (report.outcome == platform::command_outcome::exited && report.status == 0) {
            out.print("Power %s: the command ended well.\n", way);
            return "";
        }
        return joined({"the power-", way, " command failed (", command_failure(report), ")"});
    };
    const auto sequence = [&]() -> std::string {
        const std::vector<power_step>& steps = on ? power.on_steps : power.off_steps;
        if (steps.empty()) {
            return "";
        }
        const sequence_report report = run_power_sequence(port, out.host(), steps);
        if (report.outcome == sequence_outcome::done) {
            out.print("Power %s: the sequence %s went out on the lines.\n", way,
                      (on ? power.on_text : power.off_text).c_str());
            return "";
        }
        // The step number is one-based: a failed_step of 2 reads "step 3".
        return joined({"the power-", way, " sequence failed at step ",
                       std::to_string(report.failed_step + 1), ", ",
                       step_text(steps[report.failed_step]), " (",
                       out.host().error_text(report.error), ")"});
    };
    // The power comes on before the lines take their start state, and the lines take their rest
    // state before it goes off.
    if (on) {
        // The sequence runs only when the command succeeded or none was given.
        std::string failure = command();
        return failure.empty() ? sequence() : failure;
    }
    // Off: both are tried, whatever the first did, so that the board loses its power where one
    // of the two can take it; the first failure is the one told.
    const std::string first = sequence();
    const std::string second = command();
    return first.empty() ? second : first;
}

} // namespace run
