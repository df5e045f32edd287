// orlik-sim's account of its sessions: the JSON report that tests and benchmarks read, and the
// summary lines it prints. The record's outcomes become their report words only here.
#pragma once

#include "line.h"
#include "session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

const char* report_word(ready_outcome ready); // nullptr for none (JSON null)
const char* report_word(loader_outcome end);
const char* report_word(session_outcome end);
const char* report_word(run_outcome end);
session_outcome session_outcome_of(run_outcome end);

// run_end: how the run ended; none when all its sessions were served.
void write_report(const std::string& path, const std::vector<session_record>& sessions,
                  std::uint32_t flash_size, std::optional<run_outcome> end);
void print_summary(const session_record& s, std::size_t number);

} // namespace sim
