// The packet exchange against a scripted loader: sends, marks, erase reports,
// aborts and the results, and the packet's own bytes.
#include "flash/packet.h"
#include "scripted_link.h"
#include "serial/crc16.h"

#include <gtest/gtest.h>

namespace {

using test::answer;
using test::bytes;
using test::reply;
using test::scripted_link;

using flash::packet_outcome;

// Answer bytes a scripted loader sends: ACK takes the packet, NAK asks for it again, ESC ends the
// image, and BEL starts an erase report that ACK closes as ok and NAK or silence closes as err.
constexpr std::uint8_t ACK = 0x06, BEL = 0x07, NAK = 0x15, ESC = 0x1B;

// Sends packets through the sender until its number stands at last, as after that many packets
// of an image, and forgets what they left on the link.
void advance_to(flash::packet_sender& sender, scripted_link& link, std::uint8_t last) {
    // Each pass scripts a single ACK, so every send is acknowledged and moves the number on by
    // one; a last of 0xFF leaves the sender at 0xFF, from where the next packet carries 0.
    for (int n = 0; n < last; ++n) {
        link.replies = {answer({ACK})};
        flash::packet p{};
        // A failing ASSERT here returns only from this helper, so the calling test goes on
        // running.
        ASSERT_EQ(sender.sp_send_packet(p), packet_outcome::acknowledged);
    }
    // Cleared so that the counts a test checks afterwards (writes, console text, pauses, reply
    // windows) come from its own packet only.
    link.writes.clear();
    link.console.clear();
    link.pauses.clear();
    link.wait_sents = 0;
}

// The register starts at zero and each byte is shifted in with no closing zero bytes added, so the
// result is the bare register over the text.
std::uint16_t check_of(const std::string& text) {
    std::uint16_t reg = 0;
    for (unsigned char c : text) {
        reg = serial::crc16_shift_in(c, reg);
    }
    return reg;
}

TEST(CheckValue, KnownValues) {
    EXPECT_EQ(check_of("123456789"), 0xBEEF);
    // Two more zero bytes turn the register into the XMODEM CRC.
    EXPECT_EQ(check_of(std::string("123456789\0\0", 11)), 0x31C3);
}

TEST(CheckValue, FirstPacketOfCountingBytesIsStoredLowByteFirst) {
    scripted_link link;
    link.replies = {answer({ACK})};
    flash::packet_sender sender(link.line);
    flash::packet packet;
    // Data bytes 3 to 129 count 0 to 126; the sender fills in the start byte, the number, its
    // complement and the two check bytes at 130 and 131.
    for (int i = 0; i < 127; ++i) {
        packet[3 + i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(sender.sp_send_packet(packet), packet_outcome::acknowledged);
    const bytes& sent = link.writes.at(0);
    ASSERT_EQ(sent.size(), 132u);
    // Start byte, number 1 and its complement, 255 - 1 = 0xFE.
    EXPECT_EQ(sent[0], 0x01);
    EXPECT_EQ(sent[1], 0x01);
    EXPECT_EQ(sent[2], 0xFE);
    // The check of this packet is 0x4C1F, stored with the low byte 0x1F first.
    EXPECT_EQ(sent[130], 0x1F);
    EXPECT_EQ(sent[131], 0x4C);
}

// One scripted exchange for a single packet, and what it must leave behind on the link and in the
// sender.
struct packet_case {
    const char* name;
    // The number the sender stands at before the packet; the packet goes out as frame_before + 1,
    // so 0xFF wraps to 0.
    std::uint8_t frame_before;
    std::vector<reply> replies; // one per send
    // Writes expected, the first send included.
    int sends;
    flash::packet_outcome result;
    std::string console;
    // Purges of the line expected; in the cases, each NAK brings one.
    int purges = 0;
};

// Lets gtest show a failing case by its name instead of its bytes.
void PrintTo(const packet_case& c, std::ostream* os) {
    *os << c.name;
}

class SendPacket : public ::testing::TestWithParam<packet_case> {};

TEST_P(SendPacket, AnswersDecideTheResult) {
    const auto& c = GetParam();
    scripted_link link;
    flash::packet_sender sender(link.line);
    advance_to(sender, link, c.frame_before);
    // Loaded only after advance_to, because advance_to overwrites the link's replies with its own
    // ACKs.
    link.replies.assign(c.replies.begin(), c.replies.end());
    flash::packet packet;
    std::fill(packet + 3, packet + 130, 0xA5);
    EXPECT_EQ(sender.sp_send_packet(packet), c.result);
    EXPECT_EQ(static_cast<int>(link.writes.size()), c.sends);
    // Marks in the cases: '*' for the packet's ACK, '/' for each NAK, '|' for ESC and 'X' for an
    // aborted read, with the loader's text echoed among them.
    EXPECT_EQ(link.console, c.console);
    EXPECT_EQ(link.purges, c.purges);
    const auto number = static_cast<std::uint8_t>(c.frame_before + 1);
    EXPECT_EQ(sender.frame_number(), number);
    // A first send is not a resend, so the three sends of nak_nak_ack count as two resends.
    EXPECT_EQ(sender.resends(), static_cast<std::uint32_t>(c.sends - 1));
    for (const auto& w : link.writes) {
        // Each write must equal the caller's buffer byte for byte, so the header and check the
        // sender puts on the wire must also end up in that buffer.
        EXPECT_EQ(w, bytes(packet, packet + flash::packet_size))
            << "a packet sent again keeps its bytes";
        EXPECT_EQ(w[1], number);
        EXPECT_EQ(w[2], static_cast<std::uint8_t>(255 - number));
    }
    // A scripted failed write still counts as a send but opens no reply window; in write_fails,
    // one send minus one failed write leaves zero waits.
    int complete_writes = c.sends;
    for (int i = 0; i < c.sends && i < static_cast<int>(c.replies.size()); ++i) {
        complete_writes -= c.replies[static_cast<std::size_t>(i)].write_fails ? 1 : 0;
    }
    EXPECT_EQ(link.wait_sents, complete_writes)
        << "each reply window opens when the packet has left";
}

// The two spaces stand where the loader's text goes, between "block" and "-"; erase_text_then_ok
// fills that gap with "64K".
const std::string erase_ok = "\nErase block  - ok\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, SendPacket,
    ::testing::Values(
        packet_case{"ack", 0, {answer({ACK})}, 1, packet_outcome::acknowledged, "*"},
        packet_case{"erase_then_ack",
                    0,
                    {answer({BEL, ACK, ACK})},
                    1,
                    packet_outcome::acknowledged,
                    erase_ok + "*"},
        packet_case{"erase_failed",
                    0,
                    {answer({BEL, NAK})},
                    1,
                    packet_outcome::erase_failed,
                    "\nErase block  - err\n"},
        packet_case{"erase_silent",
                    0,
                    {answer({BEL})},
                    1,
                    packet_outcome::erase_failed,
                    "\nErase block  - err\n"},
        packet_case{"erase_text_then_ok",
                    0,
                    {reply{}.data({BEL}).text("64K").data({ACK, ACK})},
                    1,
                    packet_outcome::acknowledged,
                    "\nErase block 64K - ok\n*"},
        // After the erase report nine more polls wait for the packet's own answer.
        packet_case{"erase_then_nine_polls",
                    0,
                    {reply{}.data({BEL, ACK}).silence(8).data({ACK})},
                    1,
                    packet_outcome::acknowledged,
                    erase_ok + "*"},
        packet_case{"erase_then_too_late",
                    0,
                    {reply{}.data({BEL, ACK}).silence(9).data({ACK})},
                    2,
                    packet_outcome::acknowledged,
                    erase_ok + "*"},
        packet_case{"nak_nak_ack",
                    0,
                    {answer({NAK}), answer({NAK}), answer({ACK})},
                    3,
                    packet_outcome::acknowledged,
                    "//*",
                    2},
        packet_case{"nak_drains_text",
                    0,
                    {reply{}.data({NAK}).text("bad crc"), answer({ACK})},
                    2,
                    packet_outcome::acknowledged,
                    "/bad crc*",
                    1},
        packet_case{"escape",
                    0x84,
                    {reply{}.data({ESC}).text("abort")},
                    1,
                    packet_outcome::aborted,
                    "|\nFrame: 85h\nabort"},
        packet_case{"escape_high_number",
                    0xFE,
                    {answer({ESC})},
                    1,
                    packet_outcome::aborted,
                    "|\nFrame: FFh\n"},
        packet_case{"silent", 0, {}, 5, packet_outcome::failed, ""},
        packet_case{
            "late_ack", 0, {reply{}.silence(9).data({ACK})}, 1, packet_outcome::acknowledged, "*"},
        packet_case{"too_late_ack",
                    0,
                    {reply{}.silence(10).data({ACK})},
                    2,
                    packet_outcome::acknowledged,
                    "*"},
        packet_case{"other_byte",
                    0,
                    {reply{}.text("?junk"), answer({ACK})},
                    2,
                    packet_outcome::acknowledged,
                    "junk*"},
        packet_case{"write_fails",
                    0,
                    {test::failed_write()},
                    1,
                    packet_outcome::failed,
                    "sp_send_packet: WriteFile Failed error = 5\n"},
        packet_case{"read_fails",
                    0,
                    {reply{}.fail_read(9)},
                    1,
                    packet_outcome::failed,
                    "sp_send_packet:: Read from Serial Port = 9\n"},
        packet_case{"read_aborted",
                    0,
                    {reply{}.fail_read(platform::read_aborted_error).data({ACK})},
                    1,
                    packet_outcome::acknowledged,
                    "X*"},
        packet_case{
            "number_wraps_to_zero", 0xFF, {answer({ACK})}, 1, packet_outcome::acknowledged, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing scripted, each of the five sends gets ten empty polls, 5 × 10 = 50, and each empty
// poll is followed by a 5 ms pause.
TEST(SendPacketTiming, EmptyPollsPauseFiveMilliseconds) {
    scripted_link link;
    flash::packet_sender sender(link.line);
    flash::packet packet = {};
    EXPECT_EQ(sender.sp_send_packet(packet), packet_outcome::failed);
    EXPECT_EQ(link.empty_polls, 50);
    EXPECT_EQ(link.pauses, std::vector<std::uint32_t>(50, 5u));
}

// A write two bytes short fails the packet at once: the ACK scripted for it is never taken, and no
// second write follows.
TEST(SendPacketTiming, ShortWriteIsNotRetried) {
    scripted_link link;
    reply r = answer({ACK});
    r.write_short_by = 2;
    link.replies = {r};
    flash::packet_sender sender(link.line);
    flash::packet packet = {};
    EXPECT_EQ(sender.sp_send_packet(packet), packet_outcome::failed);
    EXPECT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.console, "sp_send_packet: Error writing simple file packet frame\n");
}

} // namespace

namespace {

// An answer already on the line before a packet is sent cannot be its answer (the packet's ACK
// after an erase report whose BEL was lost, say): it is passed over, so that the next NAK still
// brings this packet again, not the one after it.
TEST(SendPacketStaleAnswer, AnswerBeforeThePacketIsPassedOver) {
    // The ACK and its text "ok" are on the line before the packet is written; the sender echoes
    // the text and counts the answer as stale instead of taking it as the packet's answer.
    scripted_link link;
    link.preload(answer({ACK}).text("ok"));
    link.replies = {answer({NAK}), answer({ACK})};
    flash::packet_sender sender(link.line);
    flash::packet packet = {};
    EXPECT_EQ(sender.sp_send_packet(packet), packet_outcome::acknowledged);
    EXPECT_EQ(link.writes.size(), 2u) << "the NAK brought the same packet again";
    EXPECT_EQ(link.console, "ok/*");
    EXPECT_EQ(sender.stale(), 1u);
    EXPECT_EQ(link.writes[0][1], 1) << "still packet 1";
}

// An ESC already waiting ends the image before any write; the frame shown is 0, the number before
// this packet would have moved it to 1.
TEST(SendPacketStaleAnswer, EscapeWaitingOnTheLineEndsTheImage) {
    scripted_link link;
    link.preload(answer({ESC}));
    flash::packet_sender sender(link.line);
    flash::packet packet = {};
    EXPECT_EQ(sender.sp_send_packet(packet), packet_outcome::aborted);
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(link.console, "|\nFrame: 0h\n");
}

} // namespace
