/*
 * Renders boards as text for the gang's console: the live table of a header, one row per board and
 * a totals line, the one-line change messages, the end summary with reason counts, and in watch
 * mode a table of slots with station counts. board_labels shortens port names with short_label and
 * numbers duplicates; rows escape control bytes with ports::printable and cut text to fixed column
 * widths. table_lines and watch_lines fit all this into a given number of lines, folding the rows
 * that do not fit into one "+ N more" line.
 */
#include "display.h"

#include "ports/port_choice.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace gang {

namespace {

// The PHASE column: wide enough for most failure reasons ("no prompt from the monitor"), so
// that a failed board shows why in its row; the whole row fits 79 columns.
constexpr std::size_t phase_width = 29;

// Text longer than its column is cut with "~" at the cut. Control bytes are shown escaped,
// never sent to the terminal.
std::string fit_end(const std::string& raw, std::size_t width) {
    const std::string text = ports::printable(raw);
    if (text.size() <= width) {
        return text;
    }
    // Keeps width - 1 characters and the mark: a 35-character reason in the 29-wide PHASE column
    // shows its first 28 and "~".
    return text.substr(0, width - 1) + "~";
}

// A label longer than its column (one given whole) is cut from the left: the end tells ports
// apart.
std::string fit_start(const std::string& raw, std::size_t width) {
    const std::string text = ports::printable(raw);
    if (text.size() <= width) {
        return text;
    }
    return "~" + text.substr(text.size() - (width - 1));
}

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

double run_time(const board& b, double now) {
    return (b.result == board_outcome::running ? now : b.ended) - b.run_started;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the PHASE column says: why a board failed or stopped as soon as its run said so, the
// loader upload's blocks and time left, else the phase.
std::string phase_text(const board& b, double now) {
    // Checked before any reason, so a programmed board without its record never reads as failed,
    // also between its final event and end_run.
    if (b.result == board_outcome::unrecorded ||
        (b.final_event && b.exit_code == record::exit_unrecorded)) {
        return "programmed, no run record";
    }
    if (!b.reason.empty()) {
        return b.reason;
    }
    // Only while the upload lasts and its total is known; otherwise the phase word shows.
    if (b.phase == "loader upload" && b.loader_total > 0) {
        std::string text =
            "loader " + std::to_string(b.loader_blocks) + "/" + std::to_string(b.loader_total);
        if (const auto left = b.loader_seconds_left(now)) {
            // Rounded to the nearest second: 95.6 s left becomes 96, shown as "1:36 left".
            const int seconds = static_cast<int>(*left + 0.5);
            text += format(", %d:%02d left", seconds / 60, seconds % 60);
        }
        return text;
    }
    return b.phase;
}

// The order of the rows where not all fit: failed, stopped, programmed without a record,
// running, then the programmed ones; the port order within each.
int fold_rank(const board& b) {
    // Lower ranks come first after table_lines sorts; each rank also indexes the names array
    // there, so the two must stay in step.
    switch (b.result) {
    case board_outcome::failed:
        return 0;
    case board_outcome::stopped:
        return 1;
    case board_outcome::unrecorded:
        return 2;
    case board_outcome::running:
        return 3;
    case board_outcome::done:
        break;
    }
    return 4;
}

} // namespace

tint result_tint(const board& b) {
    switch (b.result) {
    case board_outcome::done:
        return tint::green;
    case board_outcome::failed:
        return tint::red;
    case board_outcome::stopped:
    case board_outcome::unrecorded:
        return tint::yellow;
    case board_outcome::running:
        break;
    }
    return tint::none;
}

const char* result_word(const board& b) {
    switch (b.result) {
    case board_outcome::done:
        return "done";
    case board_outcome::unrecorded:
        return "NO-LOG"; // programmed, without its run record
    case board_outcome::failed:
        return "FAILED";
    case board_outcome::stopped:
        return "stopped";
    case board_outcome::running:
        break;
    }
    return "";
}

std::string short_label(const std::string& name, std::size_t width) {
    std::string text = ports::printable(name);
    // A by-path name ("pci-0000:00:14.0-usb-0:1.4:1.0-port0"): the USB position tells.
    for (const std::string mark : {"-usbv2-", "-usbv3-", "-usb-"}) {
        if (const std::size_t at = text.rfind(mark); at != std::string::npos) {
            text = text.substr(at + mark.size());
            break;
        }
    }
    // A by-id name ("usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0"): the prefix and the first
    // interface's suffix are the same for every adapter.
    if (text.rfind("usb-", 0) == 0 && text.size() > 4) {
        text.erase(0, 4);
    }
    for (const std::string end : {"-port0", "-if00"}) {
        if (ends_with(text, end) && text.size() > end.size()) {
            text.erase(text.size() - end.size());
        }
    }
    if (text.size() <= width) {
        return text;
    }
    // Cut in the middle: the beginning names the adapter's kind, the part after the last '_'
    // is its serial number.
    const std::size_t underscore = text.rfind('_');
    // Taken only if the serial tail, "~" and at least two leading characters fit: with width 16,
    // "FTDI_FT232R_USB_UART_A5XK3RJT" becomes "FTDI_FT~A5XK3RJT".
    if (underscore != std::string::npos && underscore > 0 && text.size() - underscore + 1 < width) {
        const std::string tail = text.substr(underscore + 1);
        return text.substr(0, width - 1 - tail.size()) + "~" + tail;
    }
    return "~" + text.substr(text.size() - (width - 1));
}

std::vector<std::string> board_labels(const std::vector<std::string>& names) {
    std::vector<std::string> labels;
    std::set<std::string> used;
    for (const auto& name : names) {
        std::string label = short_label(name);
        // insert fails on a label already used; each retry shortens the name to leave room for
        // "-2", "-3" and so on, so two ports that both shorten to "0:1.4:1.0" get "0:1.4:1.0" and,
        // where it fits, "0:1.4:1.0-2".
        for (int n = 2; !used.insert(label).second; ++n) {
            const std::string suffix = "-" + std::to_string(n);
            label = short_label(name, label_width - suffix.size()) + suffix;
        }
        labels.push_back(label);
    }
    return labels;
}

std::string table_header() {
    return format("%-16s %-29s %5s %4s %5s %6s  %s", "PORT", "PHASE", "IMAGE", "%", "KiB/s", "TIME",
                  "RESULT");
}

std::string table_row(const board& b, double now) {
    const std::string image =
        b.image > 0 ? std::to_string(b.image) + "/" + std::to_string(b.images) : "-";
    const auto percent = b.percent();
    // Stays "-" until the run's first image event, though files_checked may have given the sizes.
    const std::string percent_text =
        percent && b.image_started ? std::to_string(*percent) + "%" : "-";
    const auto rate = b.kib_per_second(now);
    const std::string rate_text = rate ? format("%.1f", *rate) : "-";
    return format("%-16s %-29s %5s %4s %5s %5.1fs  %s", fit_start(b.label, label_width).c_str(),
                  fit_end(phase_text(b, now), phase_width).c_str(), image.c_str(),
                  percent_text.c_str(), rate_text.c_str(), run_time(b, now), result_word(b));
}

std::string totals_line(const std::vector<board>& boards, double now) {
    int done = 0;
    int failed = 0;
    int stopped = 0;
    double rate = 0;
    for (const auto& b : boards) {
        done += b.result == board_outcome::done || b.result == board_outcome::unrecorded ? 1 : 0;
        failed += b.result == board_outcome::failed ? 1 : 0;
        stopped += b.result == board_outcome::stopped ? 1 : 0;
        if (b.result == board_outcome::running) {
            // Only running boards add to the total rate; finished boards keep their own rate in
            // their rows.
            rate += b.kib_per_second(now).value_or(0);
        }
    }
    // Boards without a result are what is left; unrecorded ones were counted as done above.
    const int running = static_cast<int>(boards.size()) - done - failed - stopped;
    return format("%zu board%s: %d done, %d failed, %s%d running, %.1f KiB/s", boards.size(),
                  boards.size() == 1 ? "" : "s", done, failed,
                  stopped > 0 ? (std::to_string(stopped) + " stopped, ").c_str() : "", running,
                  rate);
}

std::vector<table_line> table_lines(const std::vector<board>& boards, double now,
                                    std::size_t max_lines) {
    std::vector<table_line> lines;
    const table_line totals{totals_line(boards, now), tint::none};
    // Under three lines a header, a row and the totals do not fit, so only the totals are given.
    if (max_lines < 3) {
        lines.push_back(totals);
        return lines;
    }
    lines.push_back({table_header(), tint::none});
    const std::size_t room = max_lines - 2;
    if (boards.size() <= room) {
        for (const auto& b : boards) {
            lines.push_back({table_row(b, now), result_tint(b)});
        }
    } else {
        std::vector<const board*> order;
        for (const auto& b : boards) {
            order.push_back(&b);
        }
        std::stable_sort(order.begin(), order.end(), [](const board* x, const board* y) {
            return fold_rank(*x) < fold_rank(*y);
        });
        // Every programmed board folds; of the others, as many as fit above the count line.
        std::size_t shown = 0;
        // Rows stop at room - 1, leaving a line for the count, and at the first done board, so
        // done boards are only counted. Example: 12 boards in 10 lines gives room 8, at most 7
        // rows, then the count and totals lines.
        while (shown < order.size() && shown < room - 1 &&
               order[shown]->result != board_outcome::done) {
            lines.push_back({table_row(*order[shown], now), result_tint(*order[shown])});
            ++shown;
        }
        std::map<int, int> folded; // by rank
        for (std::size_t k = shown; k < order.size(); ++k) {
            ++folded[fold_rank(*order[k])];
        }
        static const char* const names[] = {"failed", "stopped", "no record", "running", "done"};
        std::string text = "+ " + std::to_string(order.size() - shown) + " more:";
        // The programmed ones first: the count a person looks for.
        for (const int rank : {4, 3, 2, 1, 0}) {
            if (const auto it = folded.find(rank); it != folded.end()) {
                text += (text.back() == ':' ? " " : ", ") + std::to_string(it->second) + " " +
                        names[rank];
            }
        }
        lines.push_back({text, tint::none});
    }
    lines.push_back(totals);
    return lines;
}

std::string change_line(const board& b, const std::string& shown, double now) {
    // e.g. "[   12.3 s] 0:1.4:1.0: port open", the time in seconds since the gang started.
    return format("[%7.1f s] %s: %s", now, ports::printable(b.label).c_str(), shown.c_str());
}

std::string summary_table(const std::vector<board>& boards) {
    std::string text = format("%-16s %-7s %8s %7s %4s  %s\n", "PORT", "RESULT", "TIME", "RESENDS",
                              "RUNS", "REASON");
    for (const auto& b : boards) {
        std::string reason;
        // Only boards that did not end done get a reason, with the exit code end_run settled.
        if (b.result == board_outcome::failed || b.result == board_outcome::unrecorded ||
            b.result == board_outcome::stopped) {
            reason = b.reason + " (exit " + std::to_string(b.exit_code) + ")";
        }
        if (!b.earlier_failures.empty()) {
            // Appended for a done board too, so a board that passed after a retry still shows why
            // it was retried.
            reason += (reason.empty() ? "" : "; ") + ("retried after: " + b.earlier_failures);
        }
        // TIME spans the last run from its start to end_run; RUNS counts every run.
        text += format("%-16s %-7s %7.1fs %7u %4d", fit_start(b.label, label_width).c_str(),
                       result_word(b), b.ended - b.run_started, b.resends, b.runs) +
                (reason.empty() ? "" : "  " + reason) + "\n";
    }
    return text;
}

std::vector<std::string> reason_counts(const std::vector<board>& boards) {
    std::vector<std::string> lines;
    for (const auto& [result, word] : {std::pair{board_outcome::failed, "failed"},
                                       std::pair{board_outcome::stopped, "stopped"}}) {
        // Counted in first-seen order and then stable-sorted by count, so ties keep that order:
        // reasons A, B, B give "3 failed: 2 B, 1 A".
        std::vector<std::pair<std::string, int>> counts; // in the order first seen
        int all = 0;
        for (const auto& b : boards) {
            if (b.result != result) {
                continue;
            }
            ++all;
            auto it = std::find_if(counts.begin(), counts.end(),
                                   [&](const auto& c) { return c.first == b.reason; });
            if (it == counts.end()) {
                counts.emplace_back(b.reason, 1);
            } else {
                ++it->second;
            }
        }
        if (all == 0) {
            continue;
        }
        std::stable_sort(counts.begin(), counts.end(),
                         [](const auto& x, const auto& y) { return x.second > y.second; });
        std::string line = std::to_string(all) + " " + word + ":";
        for (const auto& [reason, n] : counts) {
            line += (line.back() == ':' ? " " : ", ") + std::to_string(n) + " " +
                    ports::printable(reason);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string watch_header() {
    return format("%-16s %-29s %-7s %8s  %s", "SLOT", "STATE", "RESULT", "AT", "REASON");
}

std::string watch_row(const board& slot, double now) {
    std::string state;
    // An absent slot shows "empty" if it never ran, else "removed"; settling outranks a run, which
    // outranks connected.
    if (!slot.present) {
        state = slot.runs == 0 ? "empty" : "removed";
    } else if (slot.settle_until) {
        state = "settling";
    } else if (slot.in_run) {
        state = phase_text(slot, now);
    } else {
        state = "connected";
    }
    std::string reason;
    if (!slot.in_run &&
        (slot.result == board_outcome::failed || slot.result == board_outcome::stopped ||
         slot.result == board_outcome::unrecorded)) {
        reason = slot.reason;
    }
    // No result word while a run goes on or the slot settles, and the result clock shows only
    // beside a word, so a new run stops showing the last result.
    const char* result = slot.in_run || slot.settle_until ? "" : result_word(slot);
    return format("%-16s %-29s %-7s %8s  %s", fit_start(slot.label, label_width).c_str(),
                  fit_end(state, phase_width).c_str(), result,
                  *result != '\0' ? slot.result_clock.c_str() : "", reason.c_str());
}

std::string watch_counts(const station_counts& counts, double uptime_seconds) {
    std::string text = "programmed " + std::to_string(counts.programmed) + ", failed " +
                       std::to_string(counts.failed_total());
    if (!counts.failed.empty()) {
        std::string reasons;
        for (const auto& [reason, n] : counts.failed) {
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
        }
        text += " (" + reasons + ")";
    }
    if (counts.stopped > 0) {
        text += ", stopped " + std::to_string(counts.stopped);
    }
    // e.g. 30 boards in 5,400 s give 20.0 boards/h and "up 1:30:00"; zero uptime gives 0 instead
    // of dividing.
    const double per_hour =
        uptime_seconds > 0 ? static_cast<double>(counts.programmed) * 3600.0 / uptime_seconds : 0;
    const long seconds = static_cast<long>(uptime_seconds);
    text += format(", %.1f boards/h, up %ld:%02ld:%02ld", per_hour, seconds / 3600,
                   seconds / 60 % 60, seconds % 60);
    return text;
}

std::vector<table_line> watch_lines(const std::vector<board>& slots, const station_counts& counts,
                                    double now, std::size_t max_lines, bool keys) {
    std::vector<table_line> lines;
    const std::size_t tail = keys ? 2 : 1;
    // The tail is the counts line plus, with keys, the keys line; without room for the header, one
    // row and the tail, only the counts line is given.
    if (max_lines < tail + 2) {
        lines.push_back({watch_counts(counts, now), tint::none});
        return lines;
    }
    lines.push_back({watch_header(), tint::none});
    const std::size_t room = max_lines - 1 - tail;
    // On overflow one row yields to the "+ N more slots" line: 8 lines with keys leave room 5, so
    // 9 slots show 4 rows and "+ 5 more slots".
    const std::size_t shown = slots.size() <= room ? slots.size() : room - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        const board& slot = slots[i];
        lines.push_back({watch_row(slot, now),
                         slot.in_run || slot.settle_until ? tint::none : result_tint(slot)});
    }
    if (shown < slots.size()) {
        lines.push_back({"+ " + std::to_string(slots.size() - shown) + " more slots", tint::none});
    }
    if (slots.empty()) {
        lines.push_back({"(no board yet)", tint::none});
    }
    lines.push_back({watch_counts(counts, now), tint::none});
    if (keys) {
        lines.push_back({watch_keys, tint::none});
    }
    return lines;
}

} // namespace gang
