// The serial-number ledger: a JSON Lines file with one line for each value taken and, later, one
// line with the result of the run that took it. The next value is the last one taken plus one
// (or the start given for an empty ledger), or the next line of a list of values. A value is
// taken under the file's exclusive lock and is on the disk before the call returns: no two
// runs get one value, and a run that ends without its result line still used its value up.
#pragma once

#include "stamp/stamp_format.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stamp {

struct ledger_request {
    const char* ledger_path = nullptr;
    const char* list_path = nullptr;    // --serial-list, or none: the counter
    std::optional<std::uint64_t> start; // the counter's first value for an empty ledger
    const stamp_format* format = nullptr;
    std::uint32_t address = 0;
    // What the taken line says of the run: JSON members ("time":...,"host":..., no braces).
    std::string run_members;
};

struct taken_value {
    serial_value value;
    std::optional<std::size_t> list_line; // the list's value, counted from 1
    std::vector<std::uint8_t> bytes;      // the value in its format
    // The values left after this one (a list's lines, a binary width's numbers).
    std::optional<std::uint64_t> remaining;
};

enum class take_outcome {
    taken,
    ledger_unusable, // the ledger cannot be opened, locked, read or written, or holds a line
                     // that is no ledger line
    list_unusable,   // the list cannot be read, or holds a line that cannot be a value
    no_start,        // an empty ledger, a counter and no start
    used_up,         // the list has no line left, or the counter no number of its format
    refused,         // the value's bytes cannot be stamped (the check's line)
};

struct take_report {
    take_outcome outcome = take_outcome::ledger_unusable;
    taken_value taken;
    std::string refusal; // the line that says why nothing was taken, with its line end
};

// Takes the next value under the ledger's lock. check gets the value's bytes and gives the line
// that refuses them (their place in the plan), or empty: a refused value is not taken.
take_report take_value(const ledger_request& request,
                       const std::function<std::string(const std::vector<std::uint8_t>&)>& check);

// The line of the run's result for a value taken: programmed, or spoiled with its reason.
// run_members as for the taken line. False with the system's text in error when the line could
// not be written.
bool record_result(const char* ledger_path, const taken_value& taken, bool programmed,
                   const std::string& reason, const std::string& run_members, std::string& error);

// The value as a JSON member value: the counter's number, or the list's line as a string.
std::string value_json(const taken_value& taken);

} // namespace stamp
