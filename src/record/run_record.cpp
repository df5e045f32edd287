/*
 * Turns a run_record into the one JSON line of the --log file and appends that line to the file.
 * format_run_record builds the line by concatenating its members in a fixed order. json_string
 * quotes every free text so that any bytes stay valid JSON, and small name tables turn the exit
 * code and the ymodem and image outcomes into words. note_port, called before formatting, fills in
 * the port's stable name and USB serial number from a port list. log_file owns one descriptor:
 * open sets it and the path, append writes the formatted line in a single write, and the
 * destructor closes it.
 */
#include "record/run_record.h"

#include "platform/platform.h"
#include "platform/port_name.h"
#include "record/exit_codes.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

namespace record {

namespace {

// The length of the UTF-8 sequence at text[at], or 0 when the bytes there are not one (an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
std::size_t utf8_length(std::string_view text, std::size_t at) {
    // Reads past the end as 0, which no range below accepts, so a sequence cut short at the end of
    // the text yields 0 instead of reading out of bounds.
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    // Lead bytes C2 to DF take one continuation byte in 80 to BF; C0 and C1 could only start
    // overlong two-byte forms, so they fall to the final else and are refused.
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte of A0 or more, or the three bytes would encode a value below
        // U+0800; ED stops at 9F, since ED A0 to ED BF would be the surrogates U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 starts at 90 to rule out overlong four-byte forms, and F4 stops at 8F to keep the
        // value at or below U+10FFFF; leads from F5 up reach the else and give 0.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    // Only the second byte has a narrowed range; the third and fourth are plain continuation
    // bytes. Example: E2 82 AC passes (82 within 80..BF, then AC) and gives 3.
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Empty text counts as absent, so fields written through this show null rather than an empty
// string.
std::string json_text_or_null(const std::string& text) {
    return text.empty() ? "null" : json_string(text);
}

} // namespace

// "2024-05-01T12:34:56.789Z"

std::string utc_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Floored to milliseconds and then to the whole day, so the time of day is what lies between
    // them. Example: a point 3723004 ms after the start of its day prints T01:02:03.004.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    // The format makes 24 characters; the buffer holds them and the terminator with room to spare.
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

namespace {

// Exit codes 4 and 5 (record unwritten, power left on) and any other unnamed code below 128 give
// "failed"; every code from 128 up, which is signal base plus a signal number, gives
// "interrupted".
const char* outcome_name(int exit_code) {
    switch (exit_code) {
    case exit_success:
        return "programmed";
    case exit_no_board:
        return "no-board";
    case exit_usage:
        return "refused";
    case exit_incomplete:
        return "incomplete";
    default:
        return exit_code >= exit_signal_base ? "interrupted" : "failed";
    }
}

const char* batch_name(ymodem::batch_outcome outcome) {
    switch (outcome) {
    case ymodem::batch_outcome::sent:
        return "sent";
    case ymodem::batch_outcome::name_too_long:
        return "name-too-long";
    case ymodem::batch_outcome::header_refused:
        return "header-refused";
    case ymodem::batch_outcome::block_refused:
        return "block-refused";
    case ymodem::batch_outcome::interrupted:
        return "interrupted";
    }
    // A value outside the named enumerators still yields a word, so the record's result is always
    // a JSON string.
    return "unknown";
}

const char* image_outcome_name(flash::image_outcome outcome) {
    switch (outcome) {
    case flash::image_outcome::complete:
        return "complete";
    case flash::image_outcome::packet_failed:
        return "packet-failed";
    case flash::image_outcome::aborted:
        return "aborted";
    case flash::image_outcome::erase_failed:
        return "erase-failed";
    case flash::image_outcome::read_error:
        return "read-error";
    case flash::image_outcome::data_changed:
        return "data-changed";
    case flash::image_outcome::end_unconfirmed:
        return "end-unconfirmed";
    case flash::image_outcome::out_of_step:
        return "out-of-step";
    case flash::image_outcome::silence_limit:
        return "silence-limit";
    case flash::image_outcome::interrupted:
        return "interrupted";
    }
    // As with the batch names, an unnamed value gives "unknown" rather than no text.
    return "unknown";
}

// A file's object; size and hash are null unless the file was read whole.
std::string file_object(const std::string& path, const file_facts& facts,
                        const std::string& more = "") {
    // Whether a hash was taken decides whether the size shows: a file refused before it was read
    // whole gets size null even if facts.size was set. The members in more go right after the path
    // and must begin with a comma.
    const bool whole = !facts.sha256.empty();
    return "{\"path\":" + json_text_or_null(path) + more +
           ",\"size\":" + (whole ? std::to_string(facts.size) : "null") +
           ",\"sha256\":" + json_text_or_null(facts.sha256) + "}";
}

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each byte is cast to unsigned char before std::tolower, since a negative char value is
        // outside what tolower accepts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// True when the name given with -c stands for the listed port.
bool is_port(const std::string& given, const platform::port_info& port) {
    // Tried in turn: the exact name or stable name, then the COM-number forms, then a case-blind
    // match, then the file system. A given name that has a COM number returns from its branch
    // either way and never reaches the later tests.
    if (given == port.name || (!port.stable_name.empty() && given == port.stable_name)) {
        return true;
    }
    // "COMn" and "\\.\COMn" in any case are one port; on POSIX hosts "COMn" is /dev/ttyS(n-1).
    if (const unsigned long number = platform::com_number(given.c_str()); number != 0) {
        return number == platform::com_number(port.name.c_str()) ||
               port.name == platform::port_device(given.c_str());
    }
    if (same_text_ignoring_case(given, port.name)) {
        return true;
    }
    // Another path to the same device file (a symbolic link of one's own, a relative path).
    std::error_code error;
    // The error_code overload reports a missing file as false instead of throwing, so a name that
    // is no file simply does not match.
    return std::filesystem::equivalent(given, port.name, error);
}

} // namespace

// The first listed port that matches wins. The serial number is kept only for a USB port, and when
// nothing matches the record's port fields stay as they were.
void note_port(run_record& record, const std::vector<platform::port_info>& ports) {
    for (const platform::port_info& port : ports) {
        if (is_port(record.port, port)) {
            record.port_stable_name = port.stable_name;
            record.port_serial_number = port.usb ? port.serial_number : std::string();
            return;
        }
    }
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::size_t length = utf8_length(text, at);
            if (length == 0) {
                out += "\\ufffd";
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        ++at;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    return out + "\"";
}

std::string json_tags(const std::vector<tag>& tags) {
    std::string object = "{";
    for (const record::tag& tag : tags) {
        // Appended piece by piece: GCC's -Wrestrict takes a chain of temporaries for an overlap.
        if (object.size() > 1) {
            object += ',';
        }
        object += json_string(tag.key);
        object += ':';
        object += json_string(tag.value);
    }
    return object + "}";
}

std::string format_run_record(const run_record& r, int exit_code) {
    // The run's length ends where its final key wait begins: the operator's time is apart.
    const auto ended = r.key_wait ? r.key_wait->began : std::chrono::steady_clock::now();
    const auto seconds_text = [](std::chrono::steady_clock::duration length) {
        char text[32];
        // Three decimals, rounded: a length of 1234567 microseconds gives 1.235.
        std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(length).count());
        return std::string(text);
    };
    // The members come in a fixed order on every line; key_wait_s is null for a run without a
    // final key wait.
    std::string line =
        "{\"tool\":\"vantrel\",\"version\":" + json_string(tool_version) + ",\"start\":\"" +
        utc_time(r.start) + "\",\"duration_s\":" + seconds_text(ended - r.started) +
        ",\"key_wait_s\":" + (r.key_wait ? seconds_text(r.key_wait->length) : "null");
    line += ",\"host\":" + json_text_or_null(r.host) + ",\"batch\":" + json_text_or_null(r.batch) +
            ",\"label\":" + json_text_or_null(r.label) + ",\"tags\":" + json_tags(r.tags);
    line += ",\"port\":" + json_string(r.port) +
            ",\"port_stable_name\":" + json_text_or_null(r.port_stable_name) +
            ",\"port_serial_number\":" + json_text_or_null(r.port_serial_number) +
            ",\"baud\":" + std::to_string(r.baud) + ",\"latency_timer_ms\":" +
            (r.latency_timer_ms ? std::to_string(*r.latency_timer_ms) : "null");
    line += ",\"loader\":" + file_object(r.loader_path, r.loader);
    line +=
        ",\"data\":" + file_object(r.data_path, r.data,
                                   r.container ? ",\"container\":true" : ",\"container\":false");
    // Optional counts and reports print null when absent rather than being left out, so serial is
    // the only member that a line may lack.
    line += ",\"images_in_file\":" +
            (r.images_in_file ? std::to_string(*r.images_in_file) : std::string("null"));
    line += ",\"ymodem\":";
    if (r.ymodem) {
        line += std::string("{\"result\":\"") + batch_name(r.ymodem->outcome) +
                "\",\"blocks\":" + std::to_string(r.ymodem->blocks) +
                ",\"resends\":" + std::to_string(r.ymodem->resends) + "}";
    } else {
        line += "null";
    }
    line += ",\"images\":[";
    for (std::size_t i = 0; i < r.images.size(); ++i) {
        const flash::image_report& image = r.images[i];
        line += std::string(i > 0 ? "," : "") + "{\"offset\":" + std::to_string(image.offset) +
                ",\"size\":" + std::to_string(image.size) +
                ",\"packets\":" + std::to_string(image.packets) +
                ",\"resends\":" + std::to_string(image.resends) +
                ",\"erases\":" + std::to_string(image.erases) +
                ",\"bytes\":" + std::to_string(image.bytes) + ",\"result\":\"" +
                image_outcome_name(image.outcome) +
                "\",\"sha256\":" + json_text_or_null(image.sha256) + "}";
    }
    line += "]";
    // Only a run that stamped a serial number has the member.
    if (r.stamp) {
        // stamp->value is already a JSON value (a number or a quoted string), so it is appended
        // without json_string; the text fields are quoted.
        line += ",\"serial\":{\"value\":" + r.stamp->value +
                ",\"bytes\":" + json_string(r.stamp->bytes) +
                ",\"address\":" + std::to_string(r.stamp->address) +
                ",\"ledger\":" + json_string(r.stamp->ledger) +
                ",\"run_id\":" + json_string(r.stamp->run_id) + "}";
    }
    // The line carries its own newline, so a single write adds a whole line.
    line += std::string(",\"outcome\":\"") + outcome_name(exit_code) +
            "\",\"failure\":" + json_text_or_null(r.failure) +
            ",\"exit_code\":" + std::to_string(exit_code) + "}\n";
    return line;
}

log_file::~log_file() {
    // Runs for a log that was never opened too, with fd_ still -1.
    platform::close_descriptor(fd_);
}

log_file::open_outcome log_file::open(const char* path) {
    // Appending, in byte mode: the line ends in LF on every system, and it goes in one write,
    // so that runs appending to one log at once do not mix their lines.
    switch (platform::open_log(path, fd_)) {
    case platform::log_open_outcome::opened:
        // path_ is set only on success and is used by append's check for a torn last line.
        path_ = path;
        return open_outcome::opened;
    case platform::log_open_outcome::no_reader:
        return open_outcome::no_reader;
    case platform::log_open_outcome::failed:
        break;
    }
    return open_outcome::failed;
}

bool log_file::append(const run_record& record, int exit_code) {
    // A log that was never opened counts as written, so a run without --log never fails here.
    if (fd_ < 0) {
        return true;
    }
    std::string line = format_run_record(record, exit_code);
    // A line that an earlier writer left without its end is closed first: the record keeps a
    // line of its own.
    if (platform::log_ends_torn(fd_, path_.c_str())) {
        // Prepending the newline keeps it and the record in the same single write.
        line.insert(line.begin(), '\n');
    }
    return platform::write_whole(fd_, line.data(), line.size());
}

} // namespace record
