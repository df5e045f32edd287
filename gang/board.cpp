/*
 * Turns a board's events stream into the state the gang shows and, once its process has ended,
 * into its result. begin_run clears the per-run fields, apply_event takes the stream one line at a
 * time, and end_run comes last, when every event is read, to settle result, exit code, reason and
 * phase from the final event and the wait status. The progress getters derive their figures from
 * the byte counters, loader block counts and clock fields these three keep; port_opened,
 * total_bytes and earlier_failures outlive a run.
 */
#include "board.h"

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace gang {

namespace {

// apply_event passes over any line whose "v" differs from this; a missing "v" reads as 0 and fails
// too.
constexpr int known_version = 1;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

std::optional<int> board::percent() const {
    if (total_bytes == 0) {
        return std::nullopt;
    }
    // Integer division truncates: 1,500 of 2,048 bytes gives 73.
    return static_cast<int>(bytes() * 100 / total_bytes);
}

std::optional<double> board::kib_per_second(double now) const {
    if (!data_started) {
        return std::nullopt;
    }
    const double end = result == board_outcome::running ? now : ended;
    const double seconds = end - *data_started;
    // A few bytes over a tiny interval would give a huge rate, so under 50 ms none is given.
    if (seconds <= 0.05) {
        return std::nullopt;
    }
    // Example: 51,200 bytes over 2 s gives 25.0 KiB/s.
    return static_cast<double>(bytes()) / 1024.0 / seconds;
}

std::optional<double> board::loader_seconds_left(double now) const {
    // Needs a block event after the upload's first one, and a total not below the blocks sent.
    if (loader_blocks <= loader_first_blocks || loader_total < loader_blocks) {
        return std::nullopt;
    }
    // Example: first event at 10 blocks and 5.0 s, now 30 of 130 blocks at 9.0 s: 4.0 / 20 = 0.2 s
    // a block, times 100 left gives 20 s.
    const double per_block = (now - loader_first_time) / (loader_blocks - loader_first_blocks);
    return per_block * (loader_total - loader_blocks);
}

void begin_run(board& b, double now) {
    // port_opened, images, total_bytes, earlier_failures and the watch-mode slot fields keep what
    // earlier runs set.
    ++b.runs;
    b.phase = "starting";
    b.waiting = false;
    b.image_started = false;
    b.image = 0;
    b.done_bytes = 0;
    b.image_bytes = 0;
    b.loader_blocks = 0;
    b.loader_total = 0;
    b.loader_first_blocks = 0;
    b.loader_first_time = 0;
    b.run_started = now;
    b.data_started.reset();
    b.result = board_outcome::running;
    b.final_event = false;
    b.exit_code = -1;
    b.reason.clear();
    b.serial.clear();
    b.resends = 0;
}

event_effect apply_event(board& b, std::string_view line, double now) {
    // Parsed without exceptions: malformed JSON yields a discarded value, which is not an object
    // and is passed over.
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("v", 0) != known_version || !e.contains("event") ||
        !e["event"].is_string()) {
        return {};
    }
    const std::string name = e["event"];
    // A missing field, a negative number or a fraction reads as 0.
    auto number = [&e](const char* field) -> std::uint64_t {
        const auto it = e.find(field);
        return it != e.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    std::string shown;
    bool counts_changed = false; // bytes, sizes or the result, which the table shows
    if (name == "files_checked") {
        counts_changed = true;
        b.images = static_cast<std::uint32_t>(number("images"));
        b.total_bytes = number("bytes");
    } else if (name == "serial") {
        // A counter's number, or a list's line.
        const auto value = e.find("value");
        // A string is taken as it is, an unsigned number as its decimals ("1234"), and any other
        // JSON value, a negative number or an array, as its JSON text.
        b.serial = value == e.end()              ? std::string()
                   : value->is_string()          ? value->get<std::string>()
                   : value->is_number_unsigned() ? std::to_string(value->get<std::uint64_t>())
                                                 : value->dump();
        counts_changed = true;
        shown = "serial number " + b.serial;
    } else if (name == "port_open") {
        b.port_opened = true;
        shown = b.phase = "port open";
    } else if (name == "waiting_prompt") {
        b.waiting = true;
        shown = b.phase = "waiting for prompt";
    } else if (name == "monitor") {
        shown = b.phase = "monitor";
    } else if (name == "loader_upload") {
        // Cleared so that the upload's first loader_block event captures its starting count and
        // time for loader_seconds_left.
        b.loader_blocks = 0;
        b.loader_first_blocks = 0;
        shown = b.phase = "loader upload";
    } else if (name == "loader_block") {
        // The table shows the blocks sent of all and the time left; no change line.
        if (b.loader_blocks == 0) {
            b.loader_first_blocks = static_cast<std::uint32_t>(number("blocks"));
            b.loader_first_time = now;
        }
        b.loader_blocks = static_cast<std::uint32_t>(number("blocks"));
        b.loader_total = static_cast<std::uint32_t>(number("total"));
        counts_changed = true;
    } else if (name == "speed") {
        shown = b.phase = "speed " + std::to_string(number("baud"));
    } else if (name == "loader_ready") {
        shown = b.phase = "loader ready";
    } else if (name == "image") {
        b.image_started = true;
        b.image = static_cast<std::uint32_t>(number("image"));
        b.images = static_cast<std::uint32_t>(number("images"));
        b.image_bytes = 0;
        // Only the run's first image starts the rate clock, so kib_per_second spans all images of
        // the run.
        if (!b.data_started) {
            b.data_started = now;
        }
        b.phase = "flashing";
        shown = "image " + std::to_string(b.image) + "/" + std::to_string(b.images) + " at " +
                hex(number("offset")) + ", " + std::to_string(number("size")) + " bytes";
    } else if (name == "progress") {
        counts_changed = true;
        b.image_bytes = number("bytes");
    } else if (name == "end_marker") {
        // Moves the image's bytes into done_bytes, so bytes() stays the same across the marker and
        // the next image's progress starts from 0.
        b.done_bytes += b.image_bytes;
        b.image_bytes = 0;
        const bool acknowledged = e.value("acknowledged", false);
        shown = "image " + std::to_string(b.image) + "/" + std::to_string(b.images) +
                (acknowledged ? " confirmed" : " end marker not confirmed");
    } else if (name == "done" || name == "failed") {
        counts_changed = true;
        b.final_event = true;
        b.exit_code = static_cast<int>(number("exit_code"));
        b.reason = e.value("reason", std::string());
        b.resends = static_cast<std::uint32_t>(number("resends"));
        b.done_bytes = number("bytes");
        b.image_bytes = 0;
    }
    // An unknown event name sets neither, so the effect is empty and unchanged.
    const bool changed = counts_changed || !shown.empty();
    return {std::move(shown), changed};
}

void end_run(board& b, int exit_code, int signal_number, double now) {
    b.ended = now;
    if (signal_number != 0) {
        // A run that a signal stopped ends by that signal after its clean-up; its final event
        // has said why. Without that event it was ended from outside before it could say.
        if (!b.final_event || b.exit_code != record::exit_signal_base + signal_number) {
            // A run whose final event already gave this signal's code keeps its own reason; one
            // killed before it could report gets this one.
            b.reason = "vantrel ended by signal " + std::to_string(signal_number);
        }
        b.exit_code = record::exit_signal_base + signal_number;
    } else {
        if (!b.final_event) {
            b.reason =
                "vantrel ended without saying how (exit code " + std::to_string(exit_code) + ")";
        }
        b.exit_code = exit_code;
    }
    // SIGINT, SIGTERM and SIGHUP by their numbers, which a Windows run reports too (Ctrl-C and
    // Ctrl-Break as 2, a closed console as 15), though Windows has no SIGHUP.
    const bool stop_signal = b.exit_code == record::exit_signal_base + 2 ||
                             b.exit_code == record::exit_signal_base + 15 ||
                             b.exit_code == record::exit_signal_base + 1;
    // Success and unrecorded need the final event; a final event with a signal code, or a SIGINT,
    // SIGTERM or SIGHUP end even without one, is stopped; anything else, a run killed by another
    // signal without a final event included, is failed.
    if (b.final_event && b.exit_code == record::exit_success) {
        b.result = board_outcome::done;
        b.phase = "done";
    } else if (b.final_event && b.exit_code == record::exit_unrecorded) {
        b.result = board_outcome::unrecorded;
        b.phase = "done, no record";
    } else if ((b.final_event && b.exit_code >= record::exit_signal_base) || stop_signal) {
        b.result = board_outcome::stopped;
        b.phase = "stopped";
    } else {
        b.result = board_outcome::failed;
        b.phase = "failed";
    }
}

} // namespace gang
