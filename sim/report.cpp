/*
 * Turns session records into the JSON report and the printed summary lines. The report_word
 * overloads are the one place each outcome enum becomes its text, and both write_report and
 * print_summary go through them. session_outcome_of folds a whole run's ending into the same words
 * that a single session's end uses.
 */
#include "report.h"

#include <cstdio>
#include <fstream>

namespace sim {

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Reading the text as unsigned char keeps bytes from 0x80 up above 0x7F, so they fall into the
    // escape branch instead of comparing as negative values.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

// Gives nullptr for none so the report can write JSON null instead of a quoted word.
const char* report_word(ready_outcome ready) {
    switch (ready) {
    case ready_outcome::none:
        return nullptr;
    case ready_outcome::ack:
        return "ack";
    case ready_outcome::nak:
        return "nak";
    }
    // Reached only by a value outside the listed enumerators.
    return nullptr;
}

// A running loader maps to the empty string; print_summary replaces that with its own wording.
const char* report_word(loader_outcome end) {
    switch (end) {
    case loader_outcome::running:
        return "";
    case loader_outcome::final_esc:
        return "final-esc";
    case loader_outcome::declined:
        return "declined";
    case loader_outcome::erase_failed:
        return "erase-failed";
    case loader_outcome::silent:
        return "silent";
    case loader_outcome::abort:
        return "abort";
    case loader_outcome::no_value:
        return "error: no offset or size";
    case loader_outcome::image_too_big:
        return "error: image does not fit";
    case loader_outcome::sequence_gap:
        return "error: packet sequence gap";
    case loader_outcome::past_image_end:
        return "error: packet past the image's end";
    case loader_outcome::no_next_answer:
        return "error: no next-image answer";
    }
    return "";
}

const char* report_word(session_outcome end) {
    switch (end) {
    case session_outcome::none:
        return "";
    case session_outcome::closing:
        return "closing";
    case session_outcome::idle:
        return "idle";
    case session_outcome::signal:
        return "signal";
    case session_outcome::timeout:
        return "timeout";
    case session_outcome::vanished:
        return "vanished";
    case session_outcome::power_off:
        return "power-off";
    }
    return "";
}

// Only signal, timeout and vanished have a session counterpart; any other value gives none, whose
// word is empty.
session_outcome session_outcome_of(run_outcome end) {
    switch (end) {
    case run_outcome::signal:
        return session_outcome::signal;
    case run_outcome::timeout:
        return session_outcome::timeout;
    case run_outcome::vanished:
        return session_outcome::vanished;
    }
    return session_outcome::none;
}

// Sharing the session words keeps run_end and each session's end in the same vocabulary.
const char* report_word(run_outcome end) {
    return report_word(session_outcome_of(end));
}

// With no end given, run_end is the word "sessions", meaning every session was served.
void write_report(const std::string& path, const std::vector<session_record>& sessions,
                  std::uint32_t flash_size, std::optional<run_outcome> end) {
    std::ofstream out(path);
    out << "{\n\"flash_size\": " << flash_size
        << ",\n\"run_end\": " << json_string(end ? report_word(*end) : "sessions")
        << ",\n\"sessions\": [\n";
    // A comma follows every session but the last, so the array stays valid JSON even when it is
    // empty.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        // Looked up once so the null test and the quoted word below use the same pointer.
        const char* ready = report_word(s.ready);
        out << "{\n\"program_name\": " << json_string(s.program_name) << ",\n"
            << "\"program_length\": " << s.program_length << ",\n"
            << "\"segment\": " << s.segment << ",\n"
            << "\"ymodem_blocks\": " << s.ymodem_blocks << ",\n"
            << "\"ymodem_naks\": " << s.ymodem_naks << ",\n"
            << "\"loader_started\": " << (s.loader_started ? "true" : "false") << ",\n"
            << "\"ready\": " << (ready == nullptr ? "null" : json_string(ready)) << ",\n"
            << "\"images\": [";
        for (std::size_t k = 0; k < s.images.size(); ++k) {
            const auto& im = s.images[k];
            // The separator goes before every image but the first, giving "[]" when a session has
            // no images.
            out << (k ? ", " : "") << "{\"offset\": " << im.offset << ", \"size\": " << im.size
                << ", \"packets\": " << im.packets << ", \"written\": " << im.written
                << ", \"ended\": " << (im.ended ? "true" : "false") << "}";
        }
        out << "],\n"
            << "\"packets\": " << s.packets << ",\n"
            << "\"resends\": " << s.resends << ",\n"
            << "\"duplicates\": " << s.duplicates << ",\n"
            << "\"resyncs\": " << s.resyncs << ",\n"
            << "\"early_ends\": " << s.early_ends << ",\n"
            << "\"erases\": " << s.erases << ",\n"
            << "\"garbled\": " << s.garbled << ",\n"
            << "\"faults\": " << s.faults << ",\n"
            << "\"loader_end\": " << json_string(report_word(s.loader)) << ",\n"
            << "\"end\": " << json_string(report_word(s.end)) << ",\n"
            << "\"final_speed\": " << s.final_speed << "\n}" << (i + 1 < sessions.size() ? "," : "")
            << "\n";
    }
    out << "]\n}\n";
}

// Prints one block per session, headed by the number the caller passes; the integer counters are
// cast to match %lld and %llu.
void print_summary(const session_record& s, std::size_t number) {
    std::printf(
        "session %zu: program %s (%lld bytes) at segment %X, %llu YMODEM blocks, %llu NAKed\n",
        number, s.program_name.empty() ? "(none)" : s.program_name.c_str(),
        static_cast<long long>(s.program_length), s.segment,
        static_cast<unsigned long long>(s.ymodem_blocks),
        static_cast<unsigned long long>(s.ymodem_naks));
    for (const auto& im : s.images) {
        std::printf("  image at 0x%X, %u bytes: %llu packets, %u bytes written%s\n", im.offset,
                    im.size, static_cast<unsigned long long>(im.packets), im.written,
                    im.ended ? ", end marker" : ", no end marker");
    }
    std::printf(
        "  packets %llu, resends %llu, duplicates %llu, erases %llu, garbled bytes %llu, "
        "faults %llu\n",
        static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.resends),
        static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.erases),
        static_cast<unsigned long long>(s.garbled), static_cast<unsigned long long>(s.faults));
    // Reports "not started" when the loader never began and "ran" when it began but never ended;
    // otherwise it prints the loader's report word, such as final-esc or an error text.
    const char* loader = !s.loader_started                     ? "not started"
                         : s.loader == loader_outcome::running ? "ran"
                                                               : report_word(s.loader);
    std::printf("  loader: %s, session end: %s at %u baud\n", loader, report_word(s.end),
                s.final_speed);
}

} // namespace sim
