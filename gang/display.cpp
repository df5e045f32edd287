#include "display.h"

#include "platform/port_name.h"

#include <cstdio>

namespace gang {

namespace {

// Port names longer than the column are cut from the left: the end tells ports apart. Their
// control bytes are shown escaped, never sent to the terminal.
std::string fit(const std::string& raw, std::size_t width) {
    const std::string text = platform::printable(raw);
    if (text.size() <= width) {
        return text;
    }
    std::string cut(1, '~');
    cut.append(text, text.size() - (width - 1), std::string::npos);
    return cut;
}

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

const char* result_word(const board& b) {
    switch (b.result) {
    case board_result::done:
        return "done";
    case board_result::unrecorded:
        return "NO-LOG"; // programmed, without its run record
    case board_result::failed:
        return "FAILED";
    case board_result::running:
        break;
    }
    return "";
}

double run_time(const board& b, double now) {
    return (b.result == board_result::running ? now : b.ended) - b.run_started;
}

} // namespace

std::string table_header() {
    return format("%-16s %-20s %5s %4s %7s %7s  %s", "PORT", "PHASE", "IMAGE", "%", "KiB/s", "TIME",
                  "RESULT");
}

std::string table_row(const board& b, double now) {
    const std::string image =
        b.image > 0 ? std::to_string(b.image) + "/" + std::to_string(b.images) : "-";
    const auto percent = b.percent();
    const std::string percent_text =
        percent && b.image_started ? std::to_string(*percent) + "%" : "-";
    const auto rate = b.kib_per_second(now);
    const std::string rate_text = rate ? format("%.1f", *rate) : "-";
    return format("%-16s %-20s %5s %4s %7s %6.1fs  %s", fit(b.label, 16).c_str(),
                  fit(b.phase, 20).c_str(), image.c_str(), percent_text.c_str(), rate_text.c_str(),
                  run_time(b, now), result_word(b));
}

std::string totals_line(const std::vector<board>& boards, double now) {
    int done = 0;
    int failed = 0;
    double rate = 0;
    for (const auto& b : boards) {
        done += b.result == board_result::done || b.result == board_result::unrecorded ? 1 : 0;
        failed += b.result == board_result::failed ? 1 : 0;
        if (b.result == board_result::running) {
            rate += b.kib_per_second(now).value_or(0);
        }
    }
    const int running = static_cast<int>(boards.size()) - done - failed;
    return format("%zu board%s: %d done, %d failed, %d running, %.1f KiB/s", boards.size(),
                  boards.size() == 1 ? "" : "s", done, failed, running, rate);
}

std::string change_line(const board& b, const std::string& shown, double now) {
    return format("[%7.1f s] %s: %s", now, platform::printable(b.label).c_str(), shown.c_str());
}

std::string summary_table(const std::vector<board>& boards) {
    std::string text = format("%-16s %-6s %8s %7s %4s  %s\n", "PORT", "RESULT", "TIME", "RESENDS",
                              "RUNS", "REASON");
    for (const auto& b : boards) {
        std::string reason;
        if (b.result == board_result::failed || b.result == board_result::unrecorded) {
            reason = b.reason + " (exit " + std::to_string(b.exit_code) + ")";
        }
        if (!b.earlier_failures.empty()) {
            reason += (reason.empty() ? "" : "; ") + ("retried after: " + b.earlier_failures);
        }
        text += format("%-16s %-6s %7.1fs %7u %4d", fit(b.label, 16).c_str(), result_word(b),
                       b.ended - b.run_started, b.resends, b.runs) +
                (reason.empty() ? "" : "  " + reason) + "\n";
    }
    return text;
}

} // namespace gang
