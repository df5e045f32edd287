// The tool's own additions to a terminal's stream: its progress tail (see
// serial::console::set_tail: each draw is the tail's text followed by CSI n D back over its n
// characters, each erase CSI K), the colour of its lines (SGR sequences) and the marks of the
// wait for the monitor's first prompt (one line redrawn after a carriage return, blanked when the
// board talks).
#pragma once

#include <cstddef>
#include <string>

namespace test {

// The stream with every tail drawn and every erase of it taken out: the text the tool wrote
// besides its tail, byte for byte.
inline std::string without_tails(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\x1b[K") == 0) {
            i += 3;
            continue;
        }
        if (text.compare(i, 2, "\x1b[") == 0) {
            std::size_t j = i + 2;
            std::size_t n = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
                n = n * 10 + static_cast<std::size_t>(text[j] - '0');
                ++j;
            }
            if (j > i + 2 && j < text.size() && text[j] == 'D' && n <= out.size()) {
                out.resize(out.size() - n);
                i = j + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// The stream without any of the tool's additions on a terminal: what it writes into a file,
// byte for byte, besides its lines of their own. (By hand, not with std::regex: GCC 12 warns
// about its internals in the sanitizer build.)
inline std::string without_terminal_additions(const std::string& text) {
    const std::string plain = without_tails(text);
    std::string out;
    const std::string marks = "\rWaiting for the monitor:";
    for (std::size_t i = 0; i < plain.size();) {
        // A colour: ESC [ digits and semicolons, then m.
        if (plain.compare(i, 2, "\x1b[") == 0) {
            std::size_t j = i + 2;
            while (j < plain.size() && ((plain[j] >= '0' && plain[j] <= '9') || plain[j] == ';')) {
                ++j;
            }
            if (j < plain.size() && plain[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        // The wait's marks: their line, redrawn after carriage returns, up to the carriage
        // return after the blanks that erase it.
        if (plain.compare(i, marks.size(), marks) == 0) {
            const std::size_t line_end = plain.find('\n', i);
            std::size_t erased = std::string::npos;
            for (std::size_t r = plain.find('\r', i + 1); r != std::string::npos && r < line_end;
                 r = plain.find('\r', r + 1)) {
                const std::size_t blanks_end = plain.find_first_not_of(' ', r + 1);
                if (blanks_end != std::string::npos && blanks_end > r + 1 &&
                    plain[blanks_end] == '\r') {
                    erased = blanks_end + 1;
                    break;
                }
            }
            if (erased != std::string::npos) {
                i = erased;
                continue;
            }
        }
        out += plain[i];
        ++i;
    }
    return out;
}

} // namespace test
