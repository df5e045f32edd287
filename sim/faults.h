// The simulated board's pinpoint faults: one chosen control byte of the loader's exchange lost or
// damaged on the line, in either direction, and the board's end of the line going away at a
// chosen point, the way an unplugged USB serial adapter disappears from the host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The control bytes of the loader's exchange that a fault can hit, named as on the line.
enum class control_byte {
    // From the board.
    ready,      // the loader's ready ACK (or the NAK of a declining loader)
    offset_enq, // the offset request
    offset_ack, // the offset value taken
    size_enq,   // the size request
    size_ack,   // the size value taken
    start_ack,  // the start signal
    erase_bel,  // an erase begins (counted over the session's erases)
    erase_ack,  // the erase worked
    packet_ack, // a packet taken (counted by the session's packet number)
    packet_nak, // a packet refused (counted by the session's packet number)
    end_ack,    // the end marker taken
    end_nak,    // the end marker refused
    next_enq,   // the next-image request
    next_ack,   // the next-image hand-shake's answer
    // From the tool.
    tool_next_enq, // the tool's answer to the next-image request
    tool_end_eot,  // the end marker's first byte, 0x04
    tool_end_01,   // its second byte, 0x01
    tool_end_fe,   // its third byte, 0xFE
};
inline constexpr std::size_t control_byte_count = 18;

// The name an option gives a control byte ("offset-ack", "tool-end-eot").
const char* name_of(control_byte what);

// One byte lost (drop) or turned into another (replacement), at its at-th occurrence in a session.
struct byte_fault {
    control_byte what = control_byte::ready;
    std::uint64_t at = 1;
    bool drop = true;
    std::uint8_t replacement = 0;
};

// Reads "WHAT[@N]" (drop) or "WHAT[@N]=BYTE" (damage). BYTE is a number (0x15, 21) or the name of
// a control byte (NUL SOH STX EOT ENQ ACK BEL NAK CAN SUB ESC). Returns an empty string, or what
// is wrong.
std::string parse_byte_fault(const std::string& text, bool damage, byte_fault& out);

// Applies the faults of one session, each once.
class fault_plan {
  public:
    void reset(const std::vector<byte_fault>& faults);
    // What goes on the line in place of byte, the occurrence-th time that control byte is sent
    // or arrives: byte itself, another byte, or -1 when it is lost. occurrence 0: the plan
    // counts the occurrences itself. hit: set when a fault changed the byte.
    int apply(control_byte what, std::uint8_t byte, std::uint64_t occurrence, bool& hit);

  private:
    struct armed {
        byte_fault fault;
        bool done = false;
    };
    std::vector<armed> faults_;
    std::array<std::uint64_t, control_byte_count> seen_{};
};

// Where the board's end of the line goes away.
enum class vanish_phase {
    never,
    monitor, // right after the monitor's answer to dls
    ymodem,  // when YMODEM block N arrives (the header is block 0), before it is answered
    request, // instead of the loader's N-th offset or size request
    packet,  // when packet N of the session arrives, before it is answered
    end,     // when the N-th end marker arrives, before it is answered
};

struct vanish_point {
    vanish_phase phase = vanish_phase::never;
    std::uint64_t at = 1;
    bool reached(vanish_phase where, std::uint64_t count) const {
        return phase == where && count == at;
    }
};

// Reads "PHASE[:N]". Returns an empty string, or what is wrong.
std::string parse_vanish_point(const std::string& text, vanish_point& out);

} // namespace sim
