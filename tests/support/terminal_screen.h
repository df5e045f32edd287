// A terminal as a person sees it: the bytes a program wrote to a pseudo-terminal, played onto a
// grid of columns x rows the way a VT100-like terminal emulator (xterm, tmux) shows them. Tests
// of what a person at the terminal sees check this screen, not the byte stream.
//
// Understood: printable text (UTF-8, one cell per character), CR, LF, BS, TAB, autowrap at the
// right margin (the cursor waits in the last column until the next character), scrolling at the
// bottom (the top row goes to the scrollback), CSI A B C D (moves), H and f (position), G
// (column), J and K (erase), m (colours: the foreground of each cell is kept), ?25 h/l (cursor
// shown), ESC 7 / ESC 8 and CSI s / u (save and restore the cursor). Other sequences are
// consumed and counted in unknown_sequences().
//
// Every character put on the screen notes its absolute row (rows scrolled off so far plus the
// screen row), so that a test can say whether a program ever wrote above a given line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test {

class terminal_screen {
  public:
    terminal_screen(int columns, int rows) : columns_(columns), rows_(rows) { clear_all(); }

    // Plays bytes onto the screen; a sequence may be split across calls.
    void feed(std::string_view bytes) {
        for (const char c : bytes) {
            take(static_cast<unsigned char>(c));
        }
    }

    // A window resize: the text keeps its place from the top left, rows and columns beyond the
    // new size are cut off, and the cursor stays within the screen.
    void resize(int columns, int rows) {
        cells_.resize(static_cast<std::size_t>(rows));
        for (auto& row : cells_) {
            row.resize(static_cast<std::size_t>(columns), cell{});
        }
        columns_ = columns;
        rows_ = rows;
        row_ = std::min(row_, rows_ - 1);
        column_ = std::min(column_, columns_ - 1);
        wrap_pending_ = false;
    }

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int cursor_row() const { return row_; }
    int cursor_column() const { return column_; }

    // One screen row's text, without the blanks at its end.
    std::string row(int r) const {
        std::string text;
        for (const cell& c : cells_[static_cast<std::size_t>(r)]) {
            text += c.text.empty() ? std::string(" ") : c.text;
        }
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    // The whole screen, one line per row, without the empty rows at its end.
    std::string text() const {
        std::vector<std::string> lines;
        for (int r = 0; r < rows_; ++r) {
            lines.push_back(row(r));
        }
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    }

    // The SGR foreground colour (30..37, 90..97; 0 for the default) of one cell.
    int foreground(int r, int c) const {
        return cells_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)].foreground;
    }

    // The rows that scrolled off the top, oldest first, each as row() would give it.
    const std::vector<std::string>& scrollback() const { return scrollback_; }

    // Rows scrolled off the top so far: screen row r is absolute row scrolled() + r.
    long scrolled() const { return static_cast<long>(scrollback_.size()); }

    // The lowest absolute row a character was put on since the last call (or since the
    // start); a large number when nothing was written.
    long lowest_row_written() {
        const long lowest = lowest_written_;
        lowest_written_ = no_row;
        return lowest;
    }

    std::size_t unknown_sequences() const { return unknown_sequences_; }

  private:
    struct cell {
        std::string text; // one character (UTF-8), empty for a blank
        int foreground = 0;
    };
    static constexpr long no_row = 1L << 40;

    void clear_all() {
        cells_.assign(static_cast<std::size_t>(rows_),
                      std::vector<cell>(static_cast<std::size_t>(columns_)));
    }

    void take(unsigned char c) {
        switch (state_) {
        case state::text:
            break;
        case state::escape:
            escape(c);
            return;
        case state::csi:
            csi(c);
            return;
        }
        if (c == 0x1B) {
            state_ = state::escape;
            return;
        }
        if (c >= 0x80 && c < 0xC0 && continuing_) {
            // A UTF-8 continuation byte joins the character just put.
            cells_[static_cast<std::size_t>(last_row_)][static_cast<std::size_t>(last_column_)]
                .text.push_back(static_cast<char>(c));
            return;
        }
        continuing_ = false;
        switch (c) {
        case '\r':
            column_ = 0;
            wrap_pending_ = false;
            return;
        case '\n':
            line_feed();
            return;
        case '\b':
            if (column_ > 0) {
                --column_;
            }
            wrap_pending_ = false;
            return;
        case '\t':
            column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
            return;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            return; // other controls move nothing on the screen
        }
        put(static_cast<char>(c));
        continuing_ = c >= 0xC0;
    }

    void put(char c) {
        if (wrap_pending_) {
            column_ = 0;
            line_feed();
        }
        cell& target = cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)];
        target.text.assign(1, c);
        target.foreground = foreground_;
        last_row_ = row_;
        last_column_ = column_;
        lowest_written_ = std::min(lowest_written_, scrolled() + row_);
        if (column_ == columns_ - 1) {
            wrap_pending_ = true;
        } else {
            ++column_;
        }
    }

    void line_feed() {
        wrap_pending_ = false;
        if (row_ < rows_ - 1) {
            ++row_;
            return;
        }
        std::string top = row(0);
        scrollback_.push_back(top);
        cells_.erase(cells_.begin());
        cells_.emplace_back(static_cast<std::size_t>(columns_));
    }

    void escape(unsigned char c) {
        state_ = state::text;
        if (c == '[') {
            state_ = state::csi;
            parameters_.clear();
            return;
        }
        if (c == '7') {
            saved_row_ = row_;
            saved_column_ = column_;
        } else if (c == '8') {
            row_ = saved_row_;
            column_ = saved_column_;
            wrap_pending_ = false;
        } else {
            ++unknown_sequences_;
        }
    }

    void csi(unsigned char c) {
        if (c >= 0x20 && c <= 0x3F) {
            parameters_.push_back(static_cast<char>(c));
            return;
        }
        state_ = state::text;
        const std::vector<int> numbers = parameter_numbers();
        const auto number = [&](std::size_t i, int fallback) {
            return i < numbers.size() && numbers[i] > 0 ? numbers[i] : fallback;
        };
        wrap_pending_ = false;
        switch (c) {
        case 'A':
            row_ = std::max(0, row_ - number(0, 1));
            break;
        case 'B':
            row_ = std::min(rows_ - 1, row_ + number(0, 1));
            break;
        case 'C':
            column_ = std::min(columns_ - 1, column_ + number(0, 1));
            break;
        case 'D':
            column_ = std::max(0, column_ - number(0, 1));
            break;
        case 'G':
            column_ = std::min(columns_ - 1, number(0, 1) - 1);
            break;
        case 'H':
        case 'f':
            row_ = std::min(rows_ - 1, number(0, 1) - 1);
            column_ = std::min(columns_ - 1, number(1, 1) - 1);
            break;
        case 'J':
            erase_display(numbers.empty() ? 0 : numbers[0]);
            break;
        case 'K':
            erase_line(row_, numbers.empty() ? 0 : numbers[0]);
            break;
        case 'm':
            colours(numbers);
            break;
        case 's':
            saved_row_ = row_;
            saved_column_ = column_;
            break;
        case 'u':
            row_ = saved_row_;
            column_ = saved_column_;
            break;
        case 'h':
        case 'l':
            if (parameters_ != "?25") {
                ++unknown_sequences_;
            }
            break;
        default:
            ++unknown_sequences_;
            break;
        }
    }

    std::vector<int> parameter_numbers() const {
        std::vector<int> numbers;
        int value = 0;
        bool any = false;
        for (const char p : parameters_) {
            if (p >= '0' && p <= '9') {
                value = value * 10 + (p - '0');
                any = true;
            } else if (p == ';') {
                numbers.push_back(any ? value : 0);
                value = 0;
                any = false;
            }
        }
        if (any || !parameters_.empty()) {
            numbers.push_back(any ? value : 0);
        }
        return numbers;
    }

    void erase_line(int r, int mode) {
        auto& line = cells_[static_cast<std::size_t>(r)];
        const int from = mode == 0 ? column_ : 0;
        const int to = mode == 1 ? column_ + 1 : columns_;
        for (int k = from; k < to; ++k) {
            line[static_cast<std::size_t>(k)] = cell{};
        }
    }

    void erase_display(int mode) {
        if (mode == 2 || mode == 3) {
            clear_all();
            return;
        }
        erase_line(row_, mode);
        const int from = mode == 0 ? row_ + 1 : 0;
        const int to = mode == 0 ? rows_ : row_;
        for (int r = from; r < to; ++r) {
            cells_[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(columns_), cell{});
        }
    }

    void colours(const std::vector<int>& numbers) {
        if (numbers.empty()) {
            foreground_ = 0;
        }
        for (const int n : numbers) {
            if (n == 0 || n == 39) {
                foreground_ = 0;
            } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
                foreground_ = n;
            }
        }
    }

    enum class state { text, escape, csi };

    int columns_;
    int rows_;
    std::vector<std::vector<cell>> cells_;
    std::vector<std::string> scrollback_;
    int row_ = 0;
    int column_ = 0;
    int saved_row_ = 0;
    int saved_column_ = 0;
    int last_row_ = 0;
    int last_column_ = 0;
    bool wrap_pending_ = false;
    bool continuing_ = false;
    int foreground_ = 0;
    state state_ = state::text;
    std::string parameters_;
    long lowest_written_ = no_row;
    std::size_t unknown_sequences_ = 0;
};

} // namespace test
