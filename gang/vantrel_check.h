// The gang's runs are refused up front, not one by one: vantrel's own command-line parser judges
// the words each run would be given, before any run starts.
#pragma once

#include <string>
#include <vector>

namespace gang {

// What vantrel would say of this argument list (the program's name first), its line end taken
// off; empty when vantrel would take it and run.
std::string vantrel_refusal(const std::vector<std::string>& words);

} // namespace gang
