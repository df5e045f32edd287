/*
 * Keeps the watch station's running counts and writes them out as one text exposition. add() files
 * each run's end under its result (failed ones under their reason), adds its seconds and counts it
 * in every histogram bucket whose bound it does not exceed. metrics_text() then writes the
 * families in a fixed order, with HELP and TYPE lines before each. Because the buckets are
 * cumulative, the +Inf bucket and the _count sample both equal the total of runs.
 */
#include "metrics.h"

#include <cstdio>

namespace gang {

namespace {

// A bucket's bound ("5") or a number of seconds ("12.345").
std::string number(double value) {
    // Three decimals, then trailing zeros and a bare point are cut: 5 gives "5.000", then "5.",
    // then "5"; 12.34 gives "12.34"; 0 gives "0". The point stops the cut, so 10 stays "10".
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') {
        out.pop_back();
    }
    return out;
}

} // namespace

void station_counts::add(result how, const std::string& reason, double seconds) {
    switch (how) {
    case result::programmed:
        ++programmed;
        break;
    case result::failed:
        // A reason seen for the first time starts at zero in the map, so each distinct reason gets
        // a sample line of its own.
        ++failed[reason];
        break;
    case result::stopped:
        ++stopped;
        break;
    }
    ++runs;
    run_seconds += seconds;
    // The buckets are cumulative: a 12 s run counts under 20, 30, 60, 120, 300 and 600 but not
    // under 5 or 10. A run over 600 s counts in no bucket here and shows only in runs, which the
    // +Inf bucket reports.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            ++at_most[i];
        }
    }
}

long station_counts::failed_total() const {
    long total = 0;
    for (const auto& [reason, n] : failed) {
        total += n;
    }
    return total;
}

std::string escape_label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string metrics_text(const station_counts& counts, double uptime_seconds, std::size_t slots,
                         std::size_t connected) {
    std::string text;
    text += "# HELP orlik_gang_boards_total Board runs ended, by result and by failure reason.\n"
            "# TYPE orlik_gang_boards_total counter\n";
    text += "orlik_gang_boards_total{result=\"programmed\"} " + std::to_string(counts.programmed) +
            "\n";
    text += "orlik_gang_boards_total{result=\"stopped\"} " + std::to_string(counts.stopped) + "\n";
    for (const auto& [reason, n] : counts.failed) {
        text += "orlik_gang_boards_total{result=\"failed\",reason=\"" + escape_label(reason) +
                "\"} " + std::to_string(n) + "\n";
    }
    text += "# HELP orlik_gang_run_seconds How long the board runs took.\n"
            "# TYPE orlik_gang_run_seconds histogram\n";
    for (std::size_t i = 0; i < station_counts::bounds.size(); ++i) {
        text += "orlik_gang_run_seconds_bucket{le=\"" + number(station_counts::bounds[i]) + "\"} " +
                std::to_string(counts.at_most[i]) + "\n";
    }
    text += "orlik_gang_run_seconds_bucket{le=\"+Inf\"} " + std::to_string(counts.runs) + "\n";
    text += "orlik_gang_run_seconds_sum " + number(counts.run_seconds) + "\n";
    text += "orlik_gang_run_seconds_count " + std::to_string(counts.runs) + "\n";
    text += "# HELP orlik_gang_uptime_seconds Seconds since the gang started.\n"
            "# TYPE orlik_gang_uptime_seconds gauge\n"
            "orlik_gang_uptime_seconds " +
            number(uptime_seconds) + "\n";
    text += "# HELP orlik_gang_slots Slots the gang knows.\n"
            "# TYPE orlik_gang_slots gauge\n"
            "orlik_gang_slots " +
            std::to_string(slots) +
            "\n"
            "# HELP orlik_gang_slots_connected Slots with a board connected now.\n"
            "# TYPE orlik_gang_slots_connected gauge\n"
            "orlik_gang_slots_connected " +
            std::to_string(connected) + "\n";
    return text;
}

} // namespace gang
