/*
 * Turns option text into pinpoint byte faults and vanish points, and applies a session's byte
 * faults so that each fires at most once. fault_plan::reset arms the list and zeroes the
 * per-control-byte counts at the start of a session. apply is then called for each control byte
 * sent or arriving, and it either counts occurrences itself or uses the number the caller gives.
 */
#include "faults.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace sim {

namespace {

struct named_byte {
    const char* name;
    std::uint8_t value;
};
constexpr named_byte byte_names[] = {{"NUL", 0x00}, {"SOH", 0x01}, {"STX", 0x02}, {"EOT", 0x04},
                                     {"ENQ", 0x05}, {"ACK", 0x06}, {"BEL", 0x07}, {"NAK", 0x15},
                                     {"CAN", 0x18}, {"SUB", 0x1A}, {"ESC", 0x1B}};

// Kept in the order of control_byte, because name_of and parse_byte_fault map between names and
// enum values by index; these are the names options use.
constexpr const char* control_names[control_byte_count] = {
    "ready",     "offset-enq", "offset-ack",    "size-enq",     "size-ack",    "start-ack",
    "erase-bel", "erase-ack",  "packet-ack",    "packet-nak",   "end-ack",     "end-nak",
    "next-enq",  "next-ack",   "tool-next-enq", "tool-end-eot", "tool-end-01", "tool-end-fe"};

// A positive whole number, all of text.
bool parse_count(const std::string& text, std::uint64_t& out) {
    // Signs are refused before strtoull, which would otherwise accept them; zero and trailing
    // characters are refused after it.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || value == 0) {
        return false;
    }
    out = value;
    return true;
}

bool parse_byte_value(const std::string& text, std::uint8_t& out) {
    // Control byte names match regardless of case; anything else is read as a number in base 0, so
    // 0x15, 21 and 025 all give 0x15.
    for (const auto& b : byte_names) {
        if (strcasecmp(text.c_str(), b.name) == 0) {
            out = b.value;
            return true;
        }
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || value > 0xFF) {
        return false;
    }
    out = static_cast<std::uint8_t>(value);
    return true;
}

} // namespace

const char* name_of(control_byte what) {
    return control_names[static_cast<std::size_t>(what)];
}

std::string parse_byte_fault(const std::string& text, bool damage, byte_fault& out) {
    std::string where = text;
    out = byte_fault{};
    out.drop = !damage;
    if (damage) {
        // For damage, the text after '=' is the replacement and the part before it is read as
        // WHAT[@N]; e.g. 'packet-ack@3=NAK' gives replacement 0x15 at the third occurrence.
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            return "'" + text + "': the damaged byte needs =BYTE";
        }
        if (!parse_byte_value(text.substr(equals + 1), out.replacement)) {
            return "'" + text + "': BYTE is a number up to 0xFF or a control byte's name";
        }
        where = text.substr(0, equals);
    }
    // Without '@', the name is the whole text and at keeps its default of 1; control byte names
    // match case-sensitively here, unlike BYTE.
    const auto at = where.find('@');
    const std::string name = where.substr(0, at);
    if (at != std::string::npos && !parse_count(where.substr(at + 1), out.at)) {
        return "'" + text + "': N in WHAT@N counts from 1";
    }
    for (std::size_t i = 0; i < control_byte_count; ++i) {
        if (name == control_names[i]) {
            out.what = static_cast<control_byte>(i);
            return {};
        }
    }
    return "'" + text + "': unknown control byte '" + name + "'";
}

void fault_plan::reset(const std::vector<byte_fault>& faults) {
    faults_.clear();
    for (const byte_fault& f : faults) {
        faults_.push_back({f, false});
    }
    seen_.fill(0);
}

int fault_plan::apply(control_byte what, std::uint8_t byte, std::uint64_t occurrence, bool& hit) {
    // The count for this control byte rises on every call, including calls that supply their own
    // occurrence.
    const std::uint64_t counted = ++seen_[static_cast<std::size_t>(what)];
    const std::uint64_t n = occurrence != 0 ? occurrence : counted;
    hit = false;
    // The first armed fault that matches both control byte and occurrence fires and is disarmed;
    // e.g. with packet-ack@2 as a drop, the second packet ACK yields -1 and later ones pass
    // unchanged.
    for (armed& a : faults_) {
        if (a.done || a.fault.what != what || a.fault.at != n) {
            continue;
        }
        a.done = true;
        hit = true;
        return a.fault.drop ? -1 : a.fault.replacement;
    }
    return byte;
}

std::string parse_vanish_point(const std::string& text, vanish_point& out) {
    struct named_phase {
        const char* name;
        vanish_phase phase;
    };
    constexpr named_phase phases[] = {{"monitor", vanish_phase::monitor},
                                      {"ymodem", vanish_phase::ymodem},
                                      {"request", vanish_phase::request},
                                      {"packet", vanish_phase::packet},
                                      {"end", vanish_phase::end}};
    // Text before ':' names the phase; without ':', at keeps its default of 1, so 'packet' means
    // packet 1.
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    out = vanish_point{};
    bool known = false;
    for (const auto& p : phases) {
        if (name == p.name) {
            out.phase = p.phase;
            known = true;
        }
    }
    if (!known) {
        return "'" + text + "': the phase is monitor, ymodem, request, packet or end";
    }
    if (colon != std::string::npos) {
        const std::string count = text.substr(colon + 1);
        if (out.phase == vanish_phase::monitor) {
            return "'" + text + "': monitor takes no count";
        }
        // YMODEM blocks count from the header, block 0; everything else from 1.
        if (out.phase == vanish_phase::ymodem && count == "0") {
            out.at = 0;
        } else if (!parse_count(count, out.at)) {
            return "'" + text + "': N counts from 1 (YMODEM blocks from 0)";
        }
    }
    return {};
}

} // namespace sim
