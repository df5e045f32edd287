/*
 * Writes the run's progress as JSON lines, one per event, each opened by the format version, the
 * seconds since started_ and the event name, then the event's own fields. Lines go through a
 * writer that waits for a lagging reader only on the last line, and a failed write ends the stream
 * for good. The stream keeps the image count from files_checked, the current image number and size
 * and the latest acknowledged bytes, so that progress lines can be thinned and the held-back count
 * still told before each image ends.
 */
#include "record/events.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "record/exit_codes.h"

#include <cstdio>

namespace record {

namespace {

// Progress lines come at most this often; the last one of an image is never held back.
constexpr auto progress_interval = std::chrono::milliseconds(100);
// How long the run's last line waits for a watcher that lags.
constexpr std::uint32_t final_line_wait_ms = 2000;

// Gives a field with its leading comma, e.g. number_field("baud", 115200) is ,"baud":115200, so
// fields concatenate after the head with no separator logic.
std::string number_field(const char* name, unsigned long long value) {
    return std::string(",\"") + name + "\":" + std::to_string(value);
}

} // namespace

void event_stream::emit(const char* name, const std::string& fields, bool last) {
    // A negative fd_ means no stream or a failed one; once a write fails, fd_ is set to -1 and
    // every later event is dropped silently.
    if (fd_ < 0) {
        return;
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char head[96];
    // The head lacks its closing brace so that the fields can follow, e.g.
    // {"v":N,"t":0.250,"event":"port_open"} for an event with no fields.
    std::snprintf(head, sizeof head, "{\"v\":%d,\"t\":%.3f,\"event\":\"%s\"", events_version, t,
                  name);
    const std::string line = head + fields + "}\n";
    // A watcher that lags loses this line rather than stall the flash; only the last line,
    // which says how the run ended, is worth a wait of its own.
    if (writer_.write(line.data(), line.size(), last ? final_line_wait_ms : 0) ==
        platform::write_outcome::failed) {
        fd_ = -1;
    }
}

void event_stream::start(const run_record& record) {
    // An empty host, batch or label is written as JSON null rather than as an empty string.
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? std::string("null") : json_string(text);
    };
    emit("start",
         ",\"tool\":" + json_string(std::string("vantrel ") + tool_version) +
             ",\"port\":" + json_string(record.port) + number_field("baud", record.baud) +
             number_field("pid", platform::current_process_id()) +
             ",\"host\":" + text_or_null(record.host) + ",\"batch\":" + text_or_null(record.batch) +
             ",\"label\":" + text_or_null(record.label) + ",\"tags\":" + json_tags(record.tags));
}

void event_stream::files_checked(std::size_t images, std::uint64_t bytes) {
    images_ = images;
    emit("files_checked", number_field("images", images) + number_field("bytes", bytes));
}

void event_stream::serial_taken(const stamp_facts& stamp) {
    // stamp.value is inserted as it stands, unquoted, so it must already be JSON text; bytes is
    // quoted through json_string.
    emit("serial", ",\"value\":" + stamp.value + ",\"bytes\":" + json_string(stamp.bytes) +
                       ",\"address\":" + std::to_string(stamp.address));
}

void event_stream::port_open() {
    emit("port_open", "");
}

void event_stream::power(bool on, bool ok) {
    emit("power", std::string(on ? ",\"state\":\"on\"" : ",\"state\":\"off\"") +
                      (ok ? ",\"ok\":true" : ",\"ok\":false"));
}

void event_stream::waiting_prompt() {
    emit("waiting_prompt", "");
}

void event_stream::monitor_reached() {
    emit("monitor", "");
}

void event_stream::loader_upload(std::uint32_t bytes) {
    emit("loader_upload", number_field("bytes", bytes));
}

void event_stream::loader_block(std::uint32_t acknowledged, std::uint32_t total) {
    emit("loader_block", number_field("blocks", acknowledged) + number_field("total", total));
}

void event_stream::speed_switched(std::uint32_t baud) {
    emit("speed", number_field("baud", baud));
}

void event_stream::loader_ready() {
    emit("loader_ready", "");
}

void event_stream::image_begins(std::uint32_t offset, std::uint32_t size) {
    // Each image resets the byte count and the interval clock, so its first progress line comes at
    // least 100 ms after it begins unless the image completes sooner.
    ++image_;
    size_ = size;
    bytes_ = 0;
    progress_pending_ = false;
    last_progress_ = std::chrono::steady_clock::now();
    emit("image", number_field("image", image_) + number_field("images", images_) +
                      number_field("offset", offset) + number_field("size", size));
}

void event_stream::image_bytes(std::uint64_t acknowledged) {
    bytes_ = acknowledged;
    const auto now = std::chrono::steady_clock::now();
    // Within 100 ms of the last line, a count short of the image size is only remembered, e.g.
    // 4096 of 65536 bytes at 40 ms is held, while 65536 of 65536 is written at once.
    if (now - last_progress_ < progress_interval && acknowledged < size_) {
        progress_pending_ = true;
        return;
    }
    last_progress_ = now;
    progress_pending_ = false;
    emit("progress", number_field("image", image_) + number_field("bytes", acknowledged) +
                         number_field("size", size_));
}

void event_stream::erase(std::uint32_t erases) {
    emit("erase", number_field("image", image_) + number_field("erases", erases));
}

void event_stream::end_marker(bool acknowledged) {
    // The bytes held back by the interval are told before the image ends.
    if (progress_pending_) {
        progress_pending_ = false;
        emit("progress", number_field("image", image_) + number_field("bytes", bytes_) +
                             number_field("size", size_));
    }
    emit("end_marker", number_field("image", image_) + std::string(",\"acknowledged\":") +
                           (acknowledged ? "true" : "false"));
}

void event_stream::finish(const run_record& record, int exit_code) {
    // Totals come from the record, not from the events: bytes and resends sum over its images, the
    // YMODEM resends are added when present, and complete counts images whose outcome is complete.
    std::uint64_t bytes = 0;
    unsigned long long resends = record.ymodem ? record.ymodem->resends : 0;
    std::size_t complete = 0;
    for (const auto& image : record.images) {
        bytes += image.bytes;
        resends += image.resends;
        complete += image.outcome == flash::image_outcome::complete ? 1 : 0;
    }
    std::string fields = number_field("exit_code", static_cast<unsigned long long>(exit_code));
    // Only a failing exit code carries a reason, with a stock text when the record gives none.
    if (exit_code != exit_success) {
        fields += ",\"reason\":" +
                  json_string(record.failure.empty() ? "the run did not end well" : record.failure);
    }
    fields += number_field("images_complete", complete) + number_field("images", images_) +
              number_field("bytes", bytes) + number_field("resends", resends);
    // Passing last as true lets this line wait up to 2000 ms for a lagging watcher, so the run's
    // ending is not lost.
    emit(exit_code == exit_success ? "done" : "failed", fields, true);
}

} // namespace record
