// Pieces of orlik-gang's output that the whole-run tests look at.
#pragma once

#include <cstddef>
#include <string>

namespace test {

// The summary's row of a board or slot, from its label to the line's end; empty when there is
// none.
inline std::string summary_row(const std::string& output, const std::string& label) {
    const std::size_t table = output.find("\nPORT             RESULT");
    if (table == std::string::npos) {
        return {};
    }
    const std::size_t at = output.find("\n" + label + " ", table + 1);
    if (at == std::string::npos) {
        return {};
    }
    return output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

// How many times piece occurs in text (overlapping occurrences counted).
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace test
