// orlik-sim's pinpoint faults from the outside: one control byte lost or damaged at a chosen
// place in either direction, the strict loader, the board's end of the line going away, and the
// trace of every byte.
#include "board_dialogue.h"
#include "faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace sim_test;

// Each parse case gives the option text, whether it is parsed as a damage (true) or a drop
// (false), and whether it must be accepted. Accepted cases also give the byte, occurrence and
// replacement it must yield. Without "@n" the occurrence is 1, and "@0", "@-1" and an empty "@"
// are refused. A damage needs "=value", which may be a name such as NAK or esc, a decimal, or a 0x
// hex number up to 255.
TEST(FaultOptions, ParseWhatWhereAndInto) {
    struct parse_case {
        const char* text;
        bool damage;
        bool good;
        sim::control_byte what;
        std::uint64_t at;
        std::uint8_t replacement;
    };
    using cb = sim::control_byte;
    // Worked case: "erase-bel@2=NAK" parsed as a damage must give erase_bel, occurrence 2 and
    // replacement 0x15. "start-ack=256" is refused because 256 does not fit in a byte.
    for (const auto& p : {parse_case{"offset-ack", false, true, cb::offset_ack, 1, 0},
                          parse_case{"packet-ack@15", false, true, cb::packet_ack, 15, 0},
                          parse_case{"erase-bel@2=NAK", true, true, cb::erase_bel, 2, 0x15},
                          parse_case{"next-ack=0x05", true, true, cb::next_ack, 1, 0x05},
                          parse_case{"tool-end-fe@3=esc", true, true, cb::tool_end_fe, 3, 0x1B},
                          parse_case{"start-ack=255", true, true, cb::start_ack, 1, 0xFF},
                          parse_case{"start-ack", true, false, cb::ready, 1, 0},
                          parse_case{"start-ack=256", true, false, cb::ready, 1, 0},
                          parse_case{"start-ack=", true, false, cb::ready, 1, 0},
                          parse_case{"packet-ack@0", false, false, cb::ready, 1, 0},
                          parse_case{"packet-ack@-1", false, false, cb::ready, 1, 0},
                          parse_case{"packet-ack@", false, false, cb::ready, 1, 0},
                          parse_case{"offset", false, false, cb::ready, 1, 0}}) {
        // A fresh fault for every case, so nothing from an earlier case can satisfy the checks.
        sim::byte_fault f;
        const std::string bad = sim::parse_byte_fault(p.text, p.damage, f);
        EXPECT_EQ(bad.empty(), p.good) << p.text << ": " << bad;
        // The fields are compared only when the case should pass and did. A refused case is
        // already reported by the check above, and its fields are not meaningful.
        if (p.good && bad.empty()) {
            EXPECT_EQ(f.what, p.what) << p.text;
            EXPECT_EQ(f.at, p.at) << p.text;
            // A fault parsed as a damage must not also drop the byte, and a drop option must
            // always drop it.
            EXPECT_EQ(f.drop, !p.damage) << p.text;
            EXPECT_EQ(f.replacement, p.replacement) << p.text;
            // The parsed byte's name must give back the option text up to the first '@' or '='.
            // For example, "tool-end-fe@3=esc" must name tool-end-fe.
            EXPECT_EQ(std::string(sim::name_of(f.what)),
                      std::string(p.text).substr(0, std::string(p.text).find_first_of("@=")))
                << p.text;
        }
    }
    struct vanish_case {
        const char* text;
        bool good;
        sim::vanish_phase phase;
        std::uint64_t at;
    };
    using vp = sim::vanish_phase;
    // Vanish points are "phase" or "phase:n", with n defaulting to 1. ymodem alone accepts 0,
    // monitor takes no count, packet:0 and a non-number are refused, and loader is not a phase
    // here.
    for (const auto& v :
         {vanish_case{"monitor", true, vp::monitor, 1},
          vanish_case{"ymodem:0", true, vp::ymodem, 0}, vanish_case{"ymodem", true, vp::ymodem, 1},
          vanish_case{"request:2", true, vp::request, 2},
          vanish_case{"packet:15", true, vp::packet, 15}, vanish_case{"end", true, vp::end, 1},
          vanish_case{"monitor:2", false, vp::never, 1},
          vanish_case{"packet:0", false, vp::never, 1},
          vanish_case{"packet:x", false, vp::never, 1},
          vanish_case{"loader", false, vp::never, 1}}) {
        // A fresh point per case keeps an earlier parse from leaking into this one.
        sim::vanish_point point;
        const std::string bad = sim::parse_vanish_point(v.text, point);
        EXPECT_EQ(bad.empty(), v.good) << v.text << ": " << bad;
        if (v.good && bad.empty()) {
            EXPECT_EQ(point.phase, v.phase) << v.text;
            EXPECT_EQ(point.at, v.at) << v.text;
        }
    }
}

// apply returns the byte to send, -1 when the byte is dropped, or the replacement, and it sets hit
// only when a fault fires. For packet_ack the caller passes the occurrence, and for next_enq it
// passes 0.
TEST(FaultOptions, EachFaultHitsOnceAtItsOccurrence) {
    sim::fault_plan plan;
    // The first entry drops the third packet ACK. The second replaces the second next-image ENQ
    // with 0x06.
    plan.reset({{sim::control_byte::packet_ack, 3, true, 0},
                {sim::control_byte::next_enq, 2, false, 0x06}});
    bool hit = false;
    // Occurrence 2 is not the planned one, so the byte passes unchanged and hit stays false.
    EXPECT_EQ(plan.apply(sim::control_byte::packet_ack, 0x06, 2, hit), 0x06);
    EXPECT_FALSE(hit);
    // At occurrence 3 the ACK is dropped: -1, and hit is set.
    EXPECT_EQ(plan.apply(sim::control_byte::packet_ack, 0x06, 3, hit), -1);
    EXPECT_TRUE(hit);
    EXPECT_EQ(plan.apply(sim::control_byte::packet_ack, 0x06, 3, hit), 0x06) << "once only";
    // Counted by the plan itself: the second next-image request is damaged.
    EXPECT_EQ(plan.apply(sim::control_byte::next_enq, 0x05, 0, hit), 0x05);
    // The second next_enq counted by the plan is replaced: 0x05 goes in, 0x06 comes out.
    EXPECT_EQ(plan.apply(sim::control_byte::next_enq, 0x05, 0, hit), 0x06);
    EXPECT_TRUE(hit);
    // reset starts the plan's own counts again, so occurrence 1 fires on the very next next_enq.
    plan.reset({{sim::control_byte::next_enq, 1, true, 0}});
    EXPECT_EQ(plan.apply(sim::control_byte::next_enq, 0x05, 0, hit), -1) << "a new session";
}

// The loader's side of a flash of two images, one step of the tool at a time: what the step
// sends, and the control bytes the board answers with until its line is quiet.
struct step {
    // Bytes the tool sends at this step; empty means the step only reads what the board says.
    bytes send;
    // Control bytes expected back before the line goes quiet, compared in order.
    std::string answer;
};

// The end of an image as the tool sends it: EOT, then 0x01 and its one's complement 0xFE.
bytes end_marker() {
    return {EOT, 0x01, 0xFE};
}

// Two images are flashed. The first has 200 bytes at 0x10000, sent as 127 bytes in packet 1 and
// the remaining 73 in packet 2. Packet 2 is first sent with one bit flipped, so the loader refuses
// it with NAK at step 4 and takes it again at step 5. The second image is one byte at 0x100, and
// the session ends with ESC.
std::vector<step> two_images() {
    bytes image(200);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Values wrap to a byte: i = 100 gives 300, stored as 0x2C.
        image[i] = static_cast<std::uint8_t>(i * 3);
    }
    bytes damaged = make_packet(2, bytes(image.begin() + 127, image.end()));
    // Index 40 lies in the data after the three header bytes, so only the packet's check value
    // fails.
    damaged[40] ^= 0x01;
    return {
        {{}, "\x06\x05"},            // 0: ready, offset?
        {le32(0x10000), "\x06\x05"}, // 1: offset, size?
        {le32(200), "\x06\x06"},     // 2: size, start
        {make_packet(1, bytes(image.begin(), image.begin() + 127)), "\x07\x06\x06"}, // 3: erase
        {damaged, "\x15"},                                                 // 4: packet 2 refused
        {make_packet(2, bytes(image.begin() + 127, image.end())), "\x06"}, // 5: packet 3 of session
        {end_marker(), "\x06\x05"},                                        // 6: end, next image?
        {{ENQ}, "\x06\x05"},                                               // 7: yes; offset?
        {le32(0x100), "\x06\x05"},                                         // 8
        {le32(1), "\x06\x06"},                                             // 9
        {make_packet(1, bytes{0x42}), "\x07\x06\x06"},                     // 10: erases block 0
        {end_marker(), "\x06\x05"},                                        // 11
        {{ESC}, ""},                                                       // 12: final ESC
    };
}

// Spaced hex makes a mismatch of control bytes readable in the failure message; "\x06\x05" shows
// as "6 5 " and no bytes as "".
std::string shown(const std::string& controls) {
    std::ostringstream out;
    for (unsigned char c : controls) {
        out << std::hex << static_cast<int>(c) << ' ';
    }
    return out.str();
}

class LoaderDialogue : public Board {
  protected:
    // Up to the loader's first byte: the program loaded, the speed switched, the loader started.
    static void start(board_client& c) {
        load_program(c, 10);
        to_speed_and_go(c);
    }
    // Sends steps first..last-1 and compares the answers.
    static void run_steps(board_client& c, const std::vector<step>& steps, std::size_t first,
                          std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            // Step 0 sends nothing and only reads the loader's first bytes.
            if (!steps[i].send.empty()) {
                c.send(steps[i].send);
            }
            // The step number in the message points at the step of two_images that differed.
            EXPECT_EQ(shown(c.controls()), shown(steps[i].answer)) << "step " << i;
        }
    }
    // After the final ESC the monitor's ":" prompt must come back. The speed command is then sent
    // and the board must end with status 0.
    static void close_session(board_client& c) {
        EXPECT_TRUE(c.expect(":"));
        c.send("speed   96  0  \n\r\n\r");
        EXPECT_EQ(c.finish(), 0);
    }
};

TEST_F(LoaderDialogue, TwoImagesWithoutFaults) {
    // --answer-at-once is used by every LoaderDialogue test.
    board_client c(dir_, {"--answer-at-once"});
    start(c);
    const auto steps = two_images();
    run_steps(c, steps, 0, steps.size());
    close_session(c);
    const std::string report = c.report();
    // The first image's record must show both packets and all 200 bytes written. The filler sent
    // in packet 2 is not counted in "written".
    for (const char* piece :
         {"{\"offset\": 65536, \"size\": 200, \"packets\": 2, \"written\": 200, \"ended\": true}",
          "{\"offset\": 256, \"size\": 1, \"packets\": 1, \"written\": 1, \"ended\": true}",
          "\"faults\": 0", "\"loader_end\": \"final-esc\""}) {
        EXPECT_NE(report.find(piece), std::string::npos) << piece << "\n" << report;
    }
}

struct byte_fault_case {
    const char* name;
    std::vector<std::string> args;
    std::size_t step;   // the step the fault changes
    const char* answer; // the control bytes the tool then sees
    // A byte from the tool was hit: the step is sent again and answered as without the fault.
    bool again;
};

// gtest prints this name for a failing parameter instead of dumping the struct's bytes.
void PrintTo(const byte_fault_case& c, std::ostream* os) {
    *os << c.name;
}

class ByteFault : public LoaderDialogue, public ::testing::WithParamInterface<byte_fault_case> {};

// Everything else in the session stays as it was: the fault hit exactly one byte.
TEST_P(ByteFault, HitsExactlyOneByte) {
    // The case's options get --answer-at-once added, as in the fault-free run.
    const auto& f = GetParam();
    std::vector<std::string> args = f.args;
    args.push_back("--answer-at-once");
    board_client c(dir_, args);
    start(c);
    auto steps = two_images();
    // All steps before the faulted one must go exactly as without a fault.
    run_steps(c, steps, 0, f.step);
    if (!steps[f.step].send.empty()) {
        c.send(steps[f.step].send);
    }
    // At the faulted step the tool sees the case's answer instead of the step's usual one.
    EXPECT_EQ(shown(c.controls()), shown(f.answer)) << "step " << f.step;
    // When a byte from the tool was hit, the same step is sent again and must now get its usual
    // answer. Otherwise the session goes on from the next step.
    run_steps(c, steps, f.again ? f.step : f.step + 1, steps.size());
    close_session(c);
    // The trailing comma keeps a count such as 10 or 12 from matching.
    EXPECT_NE(c.report().find("\"faults\": 1,"), std::string::npos) << c.report();
}

// Occurrences count over the whole session, not per image. For example, offset-ack@2 falls at step
// 8, the second image's offset, and erase-bel@2 at step 10, the second image's erase.
INSTANTIATE_TEST_SUITE_P(
    OnTheLine, ByteFault,
    ::testing::Values(
        // From the board.
        byte_fault_case{"ready", {"--drop-byte", "ready"}, 0, "\x05", false},
        byte_fault_case{"offset_enq", {"--drop-byte", "offset-enq"}, 0, "\x06", false},
        byte_fault_case{"offset_ack", {"--drop-byte", "offset-ack"}, 1, "\x05", false},
        byte_fault_case{
            "offset_ack_as_enq", {"--damage-byte", "offset-ack=ENQ"}, 1, "\x05\x05", false},
        byte_fault_case{"size_enq", {"--drop-byte", "size-enq"}, 1, "\x06", false},
        byte_fault_case{"size_ack", {"--drop-byte", "size-ack"}, 2, "\x06", false},
        byte_fault_case{
            "start_ack_as_nak", {"--damage-byte", "start-ack=NAK"}, 2, "\x06\x15", false},
        byte_fault_case{
            "erase_ack_as_nak", {"--damage-byte", "erase-ack@1=0x15"}, 3, "\x07\x15\x06", false},
        byte_fault_case{"packet_nak", {"--drop-byte", "packet-nak@2"}, 4, "", false},
        byte_fault_case{
            "packet_ack_as_nak", {"--damage-byte", "packet-ack@3=NAK"}, 5, "\x15", false},
        byte_fault_case{"end_ack", {"--drop-byte", "end-ack"}, 6, "\x05", false},
        byte_fault_case{"next_enq", {"--drop-byte", "next-enq"}, 6, "\x06", false},
        byte_fault_case{"next_ack", {"--drop-byte", "next-ack"}, 7, "\x05", false},
        byte_fault_case{"offset_ack_2", {"--drop-byte", "offset-ack@2"}, 8, "\x05", false},
        byte_fault_case{"erase_bel_2", {"--drop-byte", "erase-bel@2"}, 10, "\x06\x06", false},
        byte_fault_case{"packet_ack_4", {"--drop-byte", "packet-ack@4"}, 10, "\x07\x06", false},
        byte_fault_case{
            "end_ack_2_as_esc", {"--damage-byte", "end-ack@2=ESC"}, 11, "\x1b\x05", false},
        // From the tool: the loader does not see what was sent, and takes it when sent again.
        byte_fault_case{"tool_end_eot", {"--drop-byte", "tool-end-eot"}, 6, "\x15", true},
        byte_fault_case{"tool_end_01", {"--drop-byte", "tool-end-01"}, 6, "", true},
        byte_fault_case{"tool_end_fe_damaged", {"--damage-byte", "tool-end-fe=0"}, 6, "", true},
        byte_fault_case{"tool_next_enq", {"--drop-byte", "tool-next-enq"}, 7, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet past the image's end, or an extra ENQ, is accepted by the lenient loader and refused by
// the strict one.
TEST_F(LoaderDialogue, StrictLoaderRefusesWhatComesOutOfStep) {
    struct strict_case {
        const char* name;
        bool strict;
        std::size_t steps; // the two-image steps before the out-of-step bytes
        bytes send;
        const char* answer;
    };
    for (const auto& s : {
             // A packet past the 200-byte image: a size taken from another request's value.
             strict_case{"past_end_lenient", false, 6, make_packet(3, bytes(127, 0xFF)), "\x06"},
             strict_case{"past_end_strict", true, 6, make_packet(3, bytes(127, 0xFF)), "\x1b\x05"},
             // The tool answers the next-image request again: it never saw the ACK.
             strict_case{"lone_enq_lenient", false, 8, bytes{ENQ}, "\x05"},
             strict_case{"lone_enq_strict", true, 8, bytes{ENQ}, "\x06\x05"},
         }) {
        // Each case runs its own board in its own directory, so files and the line of one case
        // never meet another.
        const fs::path dir = dir_ / s.name;
        fs::create_directories(dir);
        std::vector<std::string> args = {"--answer-at-once"};
        if (s.strict) {
            // --strict-loader is the only difference between the lenient and strict cases.
            args.push_back("--strict-loader");
        }
        board_client c(dir, args);
        start(c);
        const auto steps = two_images();
        // s.steps fixes where the unexpected bytes arrive. 6 means after packet 2 of the first
        // image, before its end marker. 8 means after the second image's offset, while the board
        // asks for the size.
        run_steps(c, steps, 0, s.steps);
        c.send(s.send);
        // The lenient loader waits 300 ms for the rest of a value before it asks again.
        EXPECT_EQ(shown(c.controls(600ms)), shown(s.answer)) << s.name;
    }
}

// For each vanish point the board must release the line within a second. After that, a write on it
// must fail and the "line" symlink must be gone. The board must still exit with 0, and its report
// must show the end as vanished.
TEST_F(LoaderDialogue, VanishedBoardReleasesTheLine) {
    struct vanish_case {
        const char* name;
        const char* at;
        std::function<void(board_client&)> drive; // up to the point where the board vanishes
    };
    const auto steps = two_images();
    // Each drive function takes the board just up to its vanish point; what happens after it is
    // checked in the loop below.
    const std::vector<vanish_case> cases = {
        {"monitor", "monitor",
         [](board_client& c) {
             c.send("\n\r\n\r");
             ASSERT_TRUE(c.expect(":"));
             c.send("dls\n\r");
             ASSERT_TRUE(c.expect("Segment: 2000\r\n:"));
         }},
        {"ymodem", "ymodem:1",
         [](board_client& c) {
             c.send("\n\r");
             ASSERT_TRUE(c.expect(":"));
             c.send("yload 2000:0\n\r");
             ASSERT_EQ(c.control("C"), 'C');
             // A YMODEM header block: file name, a NUL, then the length in decimal, padded with
             // zeros to 128 bytes.
             bytes header(128, 0);
             const std::string fields = std::string("prog.com") + '\0' + "300";
             std::copy(fields.begin(), fields.end(), header.begin());
             c.send(make_block(0, header));
             ASSERT_EQ(c.control("\x06\x15"), ACK);
             // Sending data block 1 reaches ymodem:1, where the board goes away.
             c.send(make_block(1, bytes(128, 7)));
         }},
        {"request", "request:2",
         [&](board_client& c) {
             start(c);
             run_steps(c, steps, 0, 1);
             c.send(steps[1].send);
             // request:2 is the size request. The offset is still acknowledged, but the board
             // vanishes before asking for the size.
             EXPECT_EQ(shown(c.controls()), shown("\x06")) << "the offset taken, no size request";
         }},
        {"packet", "packet:2",
         [&](board_client& c) {
             start(c);
             run_steps(c, steps, 0, 4);
             // Step 4's damaged packet 2 reaches packet:2.
             c.send(steps[4].send);
         }},
        {"end", "end:1",
         [&](board_client& c) {
             start(c);
             run_steps(c, steps, 0, 6);
             // The first image's end marker reaches end:1.
             c.send(steps[6].send);
         }},
    };
    for (const auto& v : cases) {
        const fs::path dir = dir_ / v.name;
        fs::create_directories(dir);
        // --vanish-at takes the point text parsed by parse_vanish_point.
        board_client c(dir, {"--answer-at-once", "--vanish-at", v.at});
        v.drive(c);
        EXPECT_TRUE(c.hung_up_within(1000ms)) << v.name << ": the line is still there";
        const char byte = 'x';
        // A write on the client's descriptor must fail once the board's end is gone.
        EXPECT_EQ(::write(c.fd(), &byte, 1), -1) << v.name << ": a write still goes through";
        // symlink_status looks at the entry itself, so a dangling "line" link still counts as
        // present.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "line"))) << v.name;
        // The board must end normally after vanishing; its output is shown when it does not.
        EXPECT_EQ(c.board_exit(10s), 0) << v.name << ": " << c.board_output();
        const std::string report = c.report();
        EXPECT_NE(report.find("\"end\": \"vanished\""), std::string::npos) << v.name << report;
        EXPECT_NE(report.find("\"run_end\": \"vanished\""), std::string::npos) << v.name;
    }
}

// One line of the trace that carries bytes.
struct trace_line {
    // Seconds, as read from the row; the test needs them never to go backwards.
    double at = 0;
    std::string direction, phase;
    // Line speed in bits per second, such as 9600 or 115200.
    unsigned speed = 0;
    // The row's bytes, decoded from hex.
    std::string bytes;
};

// Each row holds the time, direction, speed and phase, then the bytes as hex words. Blank rows and
// rows starting with '#' are skipped. A row whose direction is "--" is an event: its text after
// those four fields goes to events, and it adds no trace line.
std::vector<trace_line> read_trace(const std::string& text, std::vector<std::string>& events) {
    std::vector<trace_line> lines;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        if (row.empty() || row[0] == '#') {
            continue;
        }
        std::istringstream fields(row);
        trace_line t;
        fields >> t.at >> t.direction >> t.speed >> t.phase;
        if (t.direction == "--") {
            std::string rest;
            std::getline(fields >> std::ws, rest);
            events.push_back(rest);
            continue;
        }
        for (std::string hex; fields >> hex;) {
            // Base 16, so "1b" gives 0x1B.
            t.bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        }
        lines.push_back(t);
    }
    return lines;
}

TEST_F(LoaderDialogue, TraceShowsEveryByteWithItsPhaseAndSpeed) {
    const fs::path trace = dir_ / "trace.txt";
    // Dropping offset-ack@2 also puts a lost-byte event into the trace.
    board_client c(dir_,
                   {"--answer-at-once", "--trace", trace.string(), "--drop-byte", "offset-ack@2"});
    start(c);
    auto steps = two_images();
    // Without the dropped ACK, step 8 gets only the size request.
    steps[8].answer = "\x05";
    run_steps(c, steps, 0, steps.size());
    close_session(c);

    std::vector<std::string> events;
    const auto lines = read_trace(test::read_file(trace), events);
    ASSERT_FALSE(lines.empty());
    // The first event must be the start of session 1.
    EXPECT_EQ(events.front(), "session 1");
    EXPECT_NE(std::find(events.begin(), events.end(), "lost out 06 (offset-ack)"), events.end());
    std::string monitor_in, loader_in, after_escape;
    bool escaped = false;
    double last = 0;
    for (const auto& t : lines) {
        EXPECT_GE(t.at, last) << "the time goes forward";
        last = t.at;
        // Every loader-phase row, in either direction, must be at 115200.
        if (t.phase == "loader") {
            EXPECT_EQ(t.speed, 115200u);
        }
        if (t.direction != "in") {
            continue;
        }
        // Once the ESC is seen, every incoming byte goes to after_escape, whatever its phase.
        if (escaped) {
            after_escape += t.bytes;
        } else if (t.phase == "loader" && t.bytes == "\x1b") {
            escaped = true;
            continue;
        }
        if (t.phase == "monitor") {
            monitor_in += t.bytes;
        } else if (t.phase == "loader") {
            loader_in += t.bytes;
        }
    }
    // The first nine monitor bytes are the two Enters and the dls command.
    EXPECT_EQ(monitor_in.substr(0, 9), "\n\r\n\rdls\n\r");
    EXPECT_EQ(lines.front().speed, 9600u);
    // The offset and size of the first image, as the loader took them.
    EXPECT_EQ(loader_in.substr(0, 8), std::string("\x00\x00\x01\x00\xc8\x00\x00\x00", 8));
    EXPECT_TRUE(escaped);
    EXPECT_EQ(after_escape, "speed   96  0  \n\r\n\r") << "what the monitor took after the ESC";
    // The speed command after the ESC must be traced in the monitor phase, not the loader phase.
    for (const auto& t : lines) {
        if (t.direction == "in" && t.bytes == "speed   96  0  \n\r\n\r") {
            EXPECT_EQ(t.phase, "monitor");
        }
    }
}

} // namespace
