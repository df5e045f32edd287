// The events stream (vantrel --events FD): one JSON object a line, written to an inherited file
// descriptor at each change of the run's phase, so that a program that watches many runs (the
// gang) follows each one without reading its console. Every line carries the stream's version
// "v", the seconds since the run began "t" and the event's name "event"; the man page lists
// every event and its fields. Fields are only ever added within a version.
#pragma once

#include "platform/descriptor_writer.h"
#include "record/run_record.h"
#include "serial/progress.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace record {

inline constexpr int events_version = 1;

class event_stream final : public serial::progress {
  public:
    // fd < 0: no stream; every call does nothing.
    explicit event_stream(int fd = -1) : fd_(fd), writer_(fd) {}

    // The run's phases before the loader runs.
    // The first line: the tool, the port, the speed, the process, and what the run record says
    // of the run's place (host, batch, label, tags).
    void start(const run_record& record);
    void files_checked(std::size_t images, std::uint64_t bytes);
    // The serial number taken for the run (--serial-at), as the record's "serial" gives it.
    void serial_taken(const stamp_facts& stamp);
    void port_open();
    // The board's power switched by the tool (--power-on, --power-off, --power-cmd): on or off,
    // and whether every step of it went well.
    void power(bool on, bool ok);
    void waiting_prompt();
    void monitor_reached();
    void loader_upload(std::uint32_t bytes);
    void speed_switched(std::uint32_t baud);
    // The last line: "done" for exit code 0, else "failed" with the record's reason.
    void finish(const run_record& record, int exit_code);

    // What the protocol steps tell as they go.
    void loader_block(std::uint32_t acknowledged, std::uint32_t total) override;
    void loader_ready() override;
    void image_begins(std::uint32_t offset, std::uint32_t size) override;
    void image_bytes(std::uint64_t acknowledged) override;
    void erase(std::uint32_t erases) override;
    void end_marker(bool acknowledged) override;

  private:
    // Writes one event: its name, then the fields (a JSON object's members without braces, or
    // empty); last for the run's final line. A reader that went away ends the stream; the run
    // goes on.
    void emit(const char* name, const std::string& fields, bool last = false);

    int fd_;
    platform::descriptor_writer writer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_progress_{};
    std::size_t images_ = 0;  // images of the data file (0 until it is checked)
    std::size_t image_ = 0;   // the image under way, from 1
    std::uint32_t size_ = 0;  // its size
    std::uint64_t bytes_ = 0; // its bytes acknowledged
    bool progress_pending_ = false;
};

} // namespace record
