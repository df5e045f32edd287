// The small facts the run record carries that the command line and the file checks produce:
// the tool's version, the tags of the run, and what a file was found to be.
#pragma once

#include <cstdint>
#include <string>

namespace record {

// The tool's version, as --version, the run record and the events stream show it. The build
// gives it; a build of a few sources alone (the fuzz targets) has none.
#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.0.0"
#endif
inline constexpr char tool_version[] = VANTREL_VERSION;

// A --tag KEY=VALUE of the run record (station, operator, lot, work order).
struct tag {
    std::string key;
    std::string value;
};

// What the run record tells of a file: its size and SHA-256 when it was read whole (the hash
// empty otherwise), and why it was refused (empty when it was not).
struct file_facts {
    std::uint64_t size = 0;
    std::string sha256;
    std::string refusal;
};

} // namespace record
