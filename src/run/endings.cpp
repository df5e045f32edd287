/*
 * Holds the table of run endings, one row per enumerator, and the functions that act on a row. A
 * static_assert checks at compile time that the rows follow the enum's order, so row_of can look a
 * row up by the enumerator's value. fill puts the values from ending_facts into a row's texts, and
 * exit_code_of works out the row's exit code. end_run chains these: say_ending prints the console
 * line, the record's failure is filled in, and the exit code is returned.
 */
#include "run/endings.h"

#include <array>
#include <string_view>

namespace run {

namespace {

using serial::tone;

// The port_gone_at_prompt and port_gone rows share this line; they differ only in their exit code.
constexpr char gone_line[] =
    "\nThe serial port {port} went away ({error}): the flash is incomplete.\n";
// This text is also the failure of port_gone_at_close, which has no console line because its exit
// code stands as before.
constexpr char gone_failure[] = "the port went away";
// The four interrupted rows share this failure; their exit code is exit_signal_base, to which
// exit_code_of adds the signal's number.
constexpr char signal_failure[] = "interrupted by signal {signal}";
constexpr char no_prompt_failure[] = "no prompt from the monitor";

// One row per ending, in the order of the enum. Where a row has no console line, the step that
// ended the run has said why (the parser, a file check, the YMODEM sender), or the closing line
// of the flash ("Flash NOT programmed completely: ...") says the failure.
constexpr std::array endings{
    ending_row{run_ending::finished_early, "finished_early", tone::failure, nullptr, nullptr,
               exit_success},
    ending_row{run_ending::bad_command_line, "bad_command_line", tone::failure, nullptr, nullptr,
               exit_usage},
    ending_row{run_ending::events_unopened, "events_unopened", tone::failure,
               "The events descriptor {fd} is not open.\n", nullptr, exit_usage},
    ending_row{run_ending::events_read_only, "events_read_only", tone::failure,
               "The events descriptor {fd} is not open for writing.\n", nullptr, exit_usage},
    ending_row{run_ending::log_unopened, "log_unopened", tone::failure,
               "Cannot open the run log {path} for appending: {error}.\n",
               "the run log cannot be opened", exit_usage},
    ending_row{run_ending::files_refused, "files_refused", tone::failure, nullptr, "{reason}",
               exit_usage},
    ending_row{run_ending::port_busy, "port_busy", tone::failure, "Busy {port}.\n",
               "the port could not be opened", exit_no_board},
    ending_row{run_ending::port_unconfigured, "port_unconfigured", tone::failure,
               "Error configuring serial port: {code}\n", "the port could not be configured",
               exit_no_board},
    ending_row{run_ending::power_on_failed, "power_on_failed", tone::failure, "Error: {reason}.\n",
               "{reason}", exit_no_board},
    ending_row{run_ending::port_gone_at_prompt, "port_gone_at_prompt", tone::failure, gone_line,
               gone_failure, exit_no_board},
    ending_row{run_ending::interrupted_at_prompt, "interrupted_at_prompt", tone::failure,
               "\nInterrupted.\n", signal_failure, exit_signal_base},
    ending_row{run_ending::prompt_silence_limit, "prompt_silence_limit", tone::failure,
               "\nTimeout waiting for target reset string. Please try again\n", no_prompt_failure,
               exit_no_board},
    ending_row{run_ending::no_prompt, "no_prompt", tone::failure,
               "Timeout waiting for target reset string. Please try again\n", no_prompt_failure,
               exit_no_board},
    ending_row{run_ending::no_download_address, "no_download_address", tone::failure,
               "Error getting download address\n", "no download address from the monitor",
               exit_incomplete},
    ending_row{run_ending::loader_not_sent, "loader_not_sent", tone::failure, nullptr,
               "the loader was not sent", exit_incomplete},
    ending_row{run_ending::speed_unswitched, "speed_unswitched", tone::failure,
               "Error configuring serial port: {code}\n",
               "the port could not be switched to the working speed", exit_incomplete},
    ending_row{run_ending::loader_not_started, "loader_not_started", tone::failure, nullptr,
               "the loader could not be started", exit_incomplete},
    ending_row{run_ending::flash_incomplete, "flash_incomplete", tone::failure, nullptr, "{reason}",
               exit_incomplete},
    ending_row{run_ending::data_file_changed, "data_file_changed", tone::failure,
               "\nError: the data file changed while it was sent\n",
               "the data file changed while it was sent", exit_incomplete},
    ending_row{run_ending::port_gone, "port_gone", tone::failure, gone_line, gone_failure,
               exit_incomplete},
    ending_row{run_ending::interrupted_untouched, "interrupted_untouched", tone::failure,
               "\nInterrupted before the flash was touched.\n", signal_failure, exit_signal_base},
    ending_row{run_ending::interrupted_incomplete, "interrupted_incomplete", tone::failure,
               "\nInterrupted: the flash is incomplete.\n", signal_failure, exit_signal_base},
    ending_row{run_ending::interrupted_at_close, "interrupted_at_close", tone::failure, nullptr,
               signal_failure, exit_signal_base},
    ending_row{run_ending::port_gone_at_close, "port_gone_at_close", tone::failure, nullptr,
               gone_failure, exit_as_before},
    ending_row{run_ending::programmed, "programmed", tone::good, nullptr, nullptr, exit_success},
    ending_row{run_ending::unrecorded, "unrecorded", tone::failure,
               "\nThe run record was not written to {path}: {error}.\n",
               "programmed, but the run record was not written ({error})", exit_unrecorded},
    ending_row{run_ending::power_off_failed, "power_off_failed", tone::failure,
               "Error: {reason}: the board may still have power.\n", "programmed, but {reason}",
               exit_power_left_on},
};

// The table is complete and in the order of the enum: row_of indexes it.
constexpr bool in_enum_order() {
    // Each row's enumerator must equal its index, so a row out of place or missing in the middle
    // fails here.
    for (std::size_t i = 0; i < endings.size(); ++i) {
        if (static_cast<std::size_t>(endings[i].ending) != i) {
            return false;
        }
    }
    // The loop alone accepts a table cut short after its last row, so the count is checked against
    // the last enumerator as well.
    return static_cast<std::size_t>(run_ending::power_off_failed) + 1 == endings.size();
}
// row_of does no bounds check, so a table out of step with the enum is made a compile error rather
// than a wrong row at run time.
static_assert(in_enum_order(), "one row per ending, in the order of the enum");

// The value of the field named between braces, or false for a name that is no field.
bool field_value(std::string_view name, const ending_facts& facts, std::string& value) {
    // The names are the ones listed in ending_row's comment; the numeric fields are written in
    // decimal, so signal 2 gives "2".
    if (name == "port") {
        value = facts.port;
    } else if (name == "error") {
        value = facts.error;
    } else if (name == "code") {
        value = std::to_string(facts.code);
    } else if (name == "fd") {
        value = std::to_string(facts.fd);
    } else if (name == "path") {
        value = facts.path;
    } else if (name == "reason") {
        value = facts.reason;
    } else if (name == "signal") {
        value = std::to_string(facts.signal);
    } else {
        // For an unknown name, value is left untouched, and fill then copies the brace as text.
        return false;
    }
    return true;
}

} // namespace

std::span<const ending_row> ending_table() {
    return endings;
}

const ending_row& row_of(run_ending ending) {
    // The enumerator's value is the index; the static_assert above keeps this in range and on the
    // right row.
    return endings[static_cast<std::size_t>(ending)];
}

// For example, "Busy {port}.\n" with port COM3: '{' is at 5 and '}' at 10, so "Busy " and "COM3"
// are appended, then no further '{' is found and ".\n" is copied, which gives "Busy COM3.\n".
std::string fill(const char* text, const ending_facts& facts) {
    // One pass over the row's text: a value (a file name, a refusal) is never read for fields.
    const std::string_view pattern(text);
    std::string filled;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        const std::size_t close =
            open == std::string_view::npos ? open : pattern.find('}', open + 1);
        std::string value;
        // With no closing brace, or a name that is no field, only the text up to and including
        // this '{' is copied. A later '{' inside the skipped stretch is still tried, so "{x{port}"
        // gives "{x" followed by the port.
        if (close == std::string_view::npos ||
            !field_value(pattern.substr(open + 1, close - open - 1), facts, value)) {
            // When no '{' is left, end is the pattern's size and the rest of the text is copied in
            // one step.
            const std::size_t end = open == std::string_view::npos ? pattern.size() : open + 1;
            filled.append(pattern.substr(at, end - at));
            at = end;
            continue;
        }
        filled.append(pattern.substr(at, open - at));
        filled += value;
        at = close + 1;
    }
    return filled;
}

int exit_code_of(const ending_row& row, const ending_facts& facts, int before) {
    // A signal row's code depends on the facts: signal 15 gives exit_signal_base + 15.
    if (row.exit_code == exit_signal_base) {
        return exit_signal_base + facts.signal;
    }
    // Only port_gone_at_close uses exit_as_before; it keeps the code the run already had.
    return row.exit_code == exit_as_before ? before : row.exit_code;
}

void say_ending(serial::console& out, run_ending ending, const ending_facts& facts) {
    const ending_row& row = row_of(ending);
    // A null console line means that the step that ended the run has already printed why.
    if (row.console != nullptr) {
        out.print_toned(row.tone, "%s", fill(row.console, facts).c_str());
    }
}

// With no run record yet, the row's failure text is not used; before stays exit_success, which is
// fine because none of these early rows is exit_as_before.
int end_run(serial::console& out, run_ending ending, const ending_facts& facts) {
    say_ending(out, ending, facts);
    return exit_code_of(row_of(ending), facts);
}

int end_run(serial::console& out, record::run_record& record, run_ending ending,
            const ending_facts& facts, int before) {
    say_ending(out, ending, facts);
    const ending_row& row = row_of(ending);
    // Rows with a null failure, such as programmed, leave whatever record.failure already holds.
    if (row.failure != nullptr) {
        record.failure = fill(row.failure, facts);
    }
    // before reaches exit_code_of here so that port_gone_at_close can return the exit code of the
    // ending it follows.
    return exit_code_of(row, facts, before);
}

} // namespace run
