/*
 * Hands out serial values, from a list file or from a counter, and keeps the ledger, a file that
 * only grows by one JSON line per event. take_value reads the list, then opens the locked ledger,
 * reads every line to find the largest counter value and the latest list position taken, picks the
 * next value, renders and checks it, and appends a synced "taken" line. record_result later
 * appends a "result" line for that value, opening the ledger the same way. Both kinds of line
 * begin with the same fixed members, and those are all read_ledger parses.
 */
#include "stamp/ledger.h"

#include "platform/file.h"
#include "platform/locked_file.h"
#include "record/run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace stamp {

namespace {

// Every ledger line begins with its kind and the value's identity in fixed order, so that it is
// read back without a JSON parser: {"kind":"taken","number":N|null,"list_line":N|null,...
constexpr std::string_view taken_head = "{\"kind\":\"taken\",\"number\":";
constexpr std::string_view result_head = "{\"kind\":\"result\",\"number\":";
constexpr std::string_view list_member = ",\"list_line\":";

// A number or null at the cursor; false for anything else.
bool read_member(std::string_view& line, std::optional<std::uint64_t>& out) {
    // A member is either the literal null or a run of decimal digits; read_value decides whether
    // the digits form a value, and the cursor moves past what was read either way.
    if (line.substr(0, 4) == "null") {
        out.reset();
        line.remove_prefix(4);
        return true;
    }
    std::size_t end = 0;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
        ++end;
    }
    out = read_value(line.substr(0, end));
    line.remove_prefix(end);
    return out.has_value();
}

// What the ledger's lines say of the values taken so far.
struct ledger_state {
    std::optional<std::uint64_t> last_number;    // the largest counter value taken
    std::optional<std::uint64_t> last_list_line; // the latest list line taken
    std::size_t bad_line = 0;                    // the first line that is no ledger line, from 1
    bool torn_end = false;                       // the last line has no line end
};

// Lines are counted from 1 with empty ones included, so bad_line matches the file's own line;
// reading stops at the first line that is neither a taken nor a result line, or whose number and
// list_line members are malformed.
ledger_state read_ledger(const std::string& text) {
    ledger_state state;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without its line end is still parsed; torn_end tells take_value to end that
        // line before appending its own.
        if (end == std::string::npos) {
            state.torn_end = true;
            end = text.size();
        }
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (line.empty()) {
            continue;
        }
        const bool taken = line.substr(0, taken_head.size()) == taken_head;
        if (!taken && line.substr(0, result_head.size()) != result_head) {
            state.bad_line = number;
            return state;
        }
        line.remove_prefix(taken ? taken_head.size() : result_head.size());
        std::optional<std::uint64_t> value;
        std::optional<std::uint64_t> list_line;
        // The list_line member must follow the number member at once and be followed by a comma;
        // the rest of the line is not read.
        bool ok = read_member(line, value) && line.substr(0, list_member.size()) == list_member;
        if (ok) {
            line.remove_prefix(list_member.size());
            ok = read_member(line, list_line) && !line.empty() && line[0] == ',';
        }
        if (!ok) {
            state.bad_line = number;
            return state;
        }
        // Only taken lines move the state, and by the largest value rather than by order: taken 7,
        // taken 9, result 9 leaves last_number at 9.
        if (taken && value && (!state.last_number || *value > *state.last_number)) {
            state.last_number = value;
        }
        if (taken && list_line && (!state.last_list_line || *list_line > *state.last_list_line)) {
            state.last_list_line = list_line;
        }
    }
    return state;
}

// The list's values, one a line: a line end of CR LF counts as LF, empty lines are passed over,
// and a line with a control character is refused (its number in bad_line).
bool read_list(const char* path, std::vector<std::string>& values, std::size_t& bad_line,
               std::string& error) {
    platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[8192];
    // The whole file is read into memory before any line is looked at, so a read error refuses the
    // list even when its first lines were good.
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get())) {
        error = "it cannot be read";
        return false;
    }
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // A CR before the LF is dropped; empty lines are skipped but still counted, so the number
        // in an error is the file's own line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        for (const char c : line) {
            // Bytes below 0x20 and 0x7F are refused; bytes from 0x80 up pass, so UTF-8 text is
            // kept.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                bad_line = number;
                error = "line " + std::to_string(number) + " holds a control character";
                return false;
            }
        }
        // values holds only the non-empty lines, so the ledger's list_line is a position among
        // values, which differs from the file's line number when empty lines come before it.
        values.push_back(line);
    }
    return true;
}

std::string identity_members(const taken_value& taken) {
    // Exactly one of number and list_line is null: a list value records its position, a counter
    // value its number.
    std::string line = taken.list_line ? "null" : std::to_string(*taken.value.number);
    line += std::string(list_member) +
            (taken.list_line ? std::to_string(*taken.list_line) : std::string("null"));
    line += ",\"value\":" + value_json(taken);
    return line;
}

std::string ledger_failure(const char* path, const std::string& why) {
    return "The serial ledger " + std::string(path) + " cannot be used: " + why + ".\n";
}

} // namespace

std::string value_json(const taken_value& taken) {
    // A list value is written as a JSON string, a counter value as a bare number.
    return taken.list_line ? record::json_string(taken.value.text)
                           : std::to_string(*taken.value.number);
}

take_report take_value(const ledger_request& request,
                       const std::function<std::string(const std::vector<std::uint8_t>&)>& check) {
    take_report report;
    // The list is read before the ledger is locked: other runs wait for the lock only while
    // the ledger itself is read and written.
    std::vector<std::string> list;
    if (request.list_path != nullptr) {
        std::size_t bad_line = 0;
        std::string error;
        if (!read_list(request.list_path, list, bad_line, error)) {
            report.outcome = take_outcome::list_unusable;
            report.refusal = "The serial list " + std::string(request.list_path) +
                             " cannot be used: " + error + ".\n";
            return report;
        }
    }
    platform::locked_file ledger;
    int error = 0;
    std::string text;
    if (!ledger.open(request.ledger_path, error) || !ledger.read_all(text, error)) {
        report.refusal = ledger_failure(request.ledger_path, platform::error_text_of(error));
        return report;
    }
    const ledger_state state = read_ledger(text);
    if (state.bad_line != 0) {
        report.refusal =
            ledger_failure(request.ledger_path,
                           "line " + std::to_string(state.bad_line) + " is not a ledger line");
        return report;
    }
    taken_value& taken = report.taken;
    if (request.list_path != nullptr) {
        // The list position continues after the latest one taken: with 5 values and 5 taken, next
        // is 6 and the list is used up; with 3 taken, value 4 goes out and 1 remains.
        const std::uint64_t next = state.last_list_line ? *state.last_list_line + 1 : 1;
        if (next > list.size()) {
            report.outcome = take_outcome::used_up;
            report.refusal = "The serial list " + std::string(request.list_path) +
                             " has no value left (" + std::to_string(list.size()) + " taken).\n";
            return report;
        }
        taken.list_line = static_cast<std::size_t>(next);
        taken.value.text = list[next - 1];
        taken.value.number = read_value(taken.value.text);
        taken.remaining = list.size() - next;
    } else {
        // --serial-start is used only while the ledger holds no counter value; once one is taken,
        // the ledger's largest value plus one wins over any start given.
        if (!state.last_number && !request.start) {
            report.outcome = take_outcome::no_start;
            report.refusal = "The serial ledger " + std::string(request.ledger_path) +
                             " has no value taken yet: give the first with --serial-start.\n";
            return report;
        }
        const std::optional<std::uint64_t> largest = largest_value(*request.format);
        // Without a largest value for the format the ceiling is UINT64_MAX, so last_number + 1
        // cannot wrap.
        const std::uint64_t ceiling = largest ? *largest : UINT64_MAX;
        if (state.last_number && *state.last_number >= ceiling) {
            report.outcome = take_outcome::used_up;
            report.refusal = "The serial ledger " + std::string(request.ledger_path) +
                             " has taken the largest value of its format.\n";
            return report;
        }
        taken.value.number = state.last_number ? *state.last_number + 1 : *request.start;
        // remaining is set only when the value fits under the format's largest: with largest 999
        // and last 997, 998 is taken with 1 remaining.
        if (largest && *taken.value.number <= *largest) {
            taken.remaining = *largest - *taken.value.number;
        }
    }
    // Rendering and the caller's check both come before the append, so a refused value writes no
    // line and the next run is offered the same value.
    const rendered_stamp stamp = render(*request.format, taken.value);
    if (!stamp.refusal.empty()) {
        report.outcome = take_outcome::refused;
        report.refusal = render_refusal_line(stamp.refusal);
        return report;
    }
    taken.bytes = stamp.bytes;
    if (std::string refusal = check(taken.bytes); !refusal.empty()) {
        report.outcome = take_outcome::refused;
        report.refusal = refusal;
        return report;
    }
    // A line that a writer left without its end (a full disk) is closed first.
    std::string line = state.torn_end ? "\n" : "";
    // The taken line holds the identity members that read_ledger parses, then the rendered bytes
    // in hexadecimal, the address and the caller's run members, which are placed between a comma
    // and the closing brace.
    line += std::string(taken_head) + identity_members(taken) +
            ",\"bytes\":" + record::json_string(hex_bytes(taken.bytes)) +
            ",\"address\":" + std::to_string(request.address) + "," + request.run_members + "}\n";
    if (!ledger.append_synced(line, error)) {
        report.refusal = ledger_failure(request.ledger_path, platform::error_text_of(error));
        return report;
    }
    report.outcome = take_outcome::taken;
    return report;
}

bool record_result(const char* ledger_path, const taken_value& taken, bool programmed,
                   const std::string& reason, const std::string& run_members, std::string& error) {
    platform::locked_file ledger;
    int code = 0;
    std::string text;
    if (!ledger.open(ledger_path, code) || !ledger.read_all(text, code)) {
        error = platform::error_text_of(code);
        return false;
    }
    // The ledger is read again only to see whether its last line lacks a line end, which is closed
    // first, as in take_value.
    std::string line = !text.empty() && text.back() != '\n' ? "\n" : "";
    // The result line repeats the taken value's identity members, so read_ledger accepts it; a
    // programmed result carries a null reason, a spoiled one the reason given.
    line += std::string(result_head) + identity_members(taken) + ",\"result\":\"" +
            (programmed ? "programmed" : "spoiled") +
            "\",\"reason\":" + (programmed ? std::string("null") : record::json_string(reason)) +
            "," + run_members + "}\n";
    if (!ledger.append_synced(line, code)) {
        error = platform::error_text_of(code);
        return false;
    }
    return true;
}

} // namespace stamp
