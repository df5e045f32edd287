// The run record: what a run did, appended with --log as one JSON object on one line (JSON
// Lines), so that a production line keeps a record of what was flashed where. The main flow
// fills the record as it goes; the line is written once, on every way out of a run.
#pragma once

#include "flash/image_transfer.h"
#include "platform/port_list.h"
#include "record/facts.h"
#include "serial/console.h"
#include "ymodem/batch.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record {

// The serial number a run stamped into the bytes it sent.
struct stamp_facts {
    std::string value; // as a JSON value: the counter's number, or a list's line as a string
    std::string bytes; // the stamp's bytes in hexadecimal
    std::uint32_t address = 0;
    std::string ledger; // the ledger's path
    std::string run_id; // the id the ledger's lines of this run carry
};

struct run_record {
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string host;  // the machine's name; empty when the system gives none
    std::string batch; // --batch and --label; empty when not given
    std::string label;
    std::vector<tag> tags;        // --tag, in the order given
    std::string port;             // as given with -c (or the default)
    std::string port_stable_name; // where the port lister knows the port
    std::string port_serial_number;
    std::uint32_t baud = 0;
    // The latency timer of the port's FTDI adapter (Windows' registry); none when unknown.
    std::optional<std::uint32_t> latency_timer_ms;
    std::string loader_path; // as given with -p and -d; empty when none was named
    std::string data_path;
    bool container = false;
    file_facts loader;
    file_facts data;
    std::optional<std::size_t>
        images_in_file; // the data file's own count, once it passed its check
    std::optional<ymodem::batch_report> ymodem; // none when the loader was not sent
    std::vector<flash::image_report> images;
    std::string failure; // why the run did not program the flash; empty when it did
    // The run's final key wait, where it had one: the run's length ends where it begins.
    std::optional<serial::key_wait_time> key_wait;
    std::optional<stamp_facts> stamp; // --serial-at: the value taken for this run
};

// A time as the record gives it: UTC, ISO 8601 with milliseconds.
std::string utc_time(std::chrono::system_clock::time_point when);

// The port's stable name and USB serial number from the lister's ports, where one of them is
// the port given (by its name, its stable name, "COMn", or the same device file).
void note_port(run_record& record, const std::vector<platform::port_info>& ports);

// A JSON string: quoted, with '"', '\\' and the control characters escaped; bytes that are not
// UTF-8 become U+FFFD, so that the line stays valid JSON whatever a file name holds.
std::string json_string(std::string_view text);

// The tags as one JSON object, in their order ("{}" for none).
std::string json_tags(const std::vector<tag>& tags);

// The record as one JSON object and its line end.
std::string format_run_record(const run_record& record, int exit_code);

// The --log file, opened for appending before the run begins and written once at its end.
class log_file {
  public:
    log_file() = default;
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file();

    enum class open_outcome {
        opened,
        no_reader, // a FIFO that no program reads
        failed,    // errno tells why
    };
    open_outcome open(const char* path);
    bool is_open() const { return fd_ >= 0; }
    // Appends the record's line in one write; a closed log takes nothing. False with errno set
    // when the line could not be written whole (a full disk, the file size limit, a FIFO whose
    // reader has gone).
    bool append(const run_record& record, int exit_code);

  private:
    int fd_ = -1;
    std::string path_;
};

} // namespace record
