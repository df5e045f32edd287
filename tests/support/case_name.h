// Names of parametrized cases, which gtest takes made of letters, digits and '_' only: the case's
// own text with every other byte as '_', then its index, so that the listings name each case
// by what it is and two cases never share a name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace test {

inline std::string case_name(std::string_view text, std::size_t index) {
    std::string name;
    for (const char c : text) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (kept) {
            name.push_back(c);
        } else if (!name.empty() && name.back() != '_') {
            name.push_back('_');
        }
    }
    if (name.empty()) {
        name = "case_"; // an empty text, or one of signs only
    } else if (name.back() != '_') {
        name.push_back('_');
    }
    return name + std::to_string(index);
}

// The words of a command line, one after the other.
inline std::string case_name(const std::vector<std::string>& words, std::size_t index) {
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    return case_name(text, index);
}

// A byte: "byte_1B".
inline std::string byte_case_name(unsigned byte) {
    char name[16];
    std::snprintf(name, sizeof name, "byte_%02X", byte & 0xFFu);
    return name;
}

} // namespace test
