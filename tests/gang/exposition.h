// The Prometheus text exposition format as node_exporter's textfile collector reads it: every
// line a HELP or TYPE comment or a sample "name{label="value",...} number", the file ended by a
// line end. Read by hand, a character at a time, so that the check owes nothing to the code it
// checks.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

namespace test {

namespace exposition_detail {

inline bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

inline bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A metric name (colons allowed) or a label name (none) at `at`; moves past it.
inline bool read_name(std::string_view line, std::size_t& at, bool colons) {
    const std::size_t start = at;
    while (at < line.size() && name_char(line[at]) && (colons || line[at] != ':')) {
        ++at;
    }
    return at > start && name_start(line[start]) && (colons || line[start] != ':');
}

// A quoted label value with the escapes \\, \" and \n only; moves past the closing quote.
inline bool read_label_value(std::string_view line, std::size_t& at) {
    if (at >= line.size() || line[at] != '"') {
        return false;
    }
    for (++at; at < line.size(); ++at) {
        if (line[at] == '"') {
            ++at;
            return true;
        }
        if (line[at] == '\\') {
            if (++at >= line.size() || (line[at] != '\\' && line[at] != '"' && line[at] != 'n')) {
                return false;
            }
        }
    }
    return false;
}

inline bool number(std::string_view text) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        return true;
    }
    std::size_t digits = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            ++digits;
        } else if (!(c == '.' || c == 'e' || c == 'E' ||
                     ((c == '-' || c == '+') &&
                      (k == 0 || text[k - 1] == 'e' || text[k - 1] == 'E')))) {
            return false;
        }
    }
    return digits > 0;
}

inline bool valid_line(std::string_view line) {
    std::size_t at = 0;
    if (line.substr(0, 7) == "# HELP " || line.substr(0, 7) == "# TYPE ") {
        at = 7;
        return read_name(line, at, true) && at + 1 < line.size() && line[at] == ' ';
    }
    if (!read_name(line, at, true)) {
        return false;
    }
    if (at < line.size() && line[at] == '{') {
        ++at;
        for (bool first = true; at < line.size() && line[at] != '}'; first = false) {
            if (!first && line[at++] != ',') {
                return false;
            }
            if (!read_name(line, at, false) || at >= line.size() || line[at++] != '=' ||
                !read_label_value(line, at)) {
                return false;
            }
        }
        if (at >= line.size() || line[at++] != '}') {
            return false;
        }
    }
    return at < line.size() && line[at] == ' ' && number(line.substr(at + 1));
}

} // namespace exposition_detail

// Whether every line of `text` is exposition syntax and the text ends with a line end; `bad`
// gets the first line that is not (or what is missing).
inline bool valid_exposition(const std::string& text, std::string& bad) {
    if (text.empty() || text.back() != '\n') {
        bad = "no line end at the end";
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!exposition_detail::valid_line(line)) {
            bad = line;
            return false;
        }
    }
    return true;
}

} // namespace test
