// The station's figures in the Prometheus text exposition format, for node_exporter's textfile
// collector: the boards by result (and the failed ones by reason), the runs' durations, the up
// time and the slots. Text only; the file is replaced by platform::replace_file.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>

namespace gang {

struct station_counts {
    // The upper bounds of the duration histogram's buckets, in seconds (+Inf follows).
    static constexpr std::array<double, 8> bounds{5, 10, 20, 30, 60, 120, 300, 600};

    long programmed = 0;
    std::map<std::string, long> failed;        // by reason
    long stopped = 0;                          // runs a signal ended
    std::array<long, bounds.size()> at_most{}; // runs of at most bounds[i] seconds
    long runs = 0;
    double run_seconds = 0;

    enum class result { programmed, failed, stopped };
    // One run's end after the seconds it took; reason: why it failed.
    void add(result how, const std::string& reason, double seconds);
    long failed_total() const;
};

// A label value with \, " and the line end escaped as the format asks.
std::string escape_label(const std::string& value);

// The whole file: HELP and TYPE before each family, one sample a line, a line end at the end.
std::string metrics_text(const station_counts& counts, double uptime_seconds, std::size_t slots,
                         std::size_t connected);

} // namespace gang
