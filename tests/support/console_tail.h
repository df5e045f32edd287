// The tool's own progress tail in a terminal's stream (see serial::console::set_tail): each
// draw is the tail's text followed by CSI n D back over its n characters, each erase CSI K.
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

} // namespace test
