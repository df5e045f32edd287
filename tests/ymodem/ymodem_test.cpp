// The YMODEM sender against a scripted receiver: the block exchange's attempts,
// marks and messages, and the blocks of a whole one-file batch.
#include "flash/packet.h"
#include "platform/file.h"
#include "run/input_files.h"
#include "run/monitor.h"
#include "scripted_link.h"
#include "serial/crc16.h"
#include "temp_folder.h"
#include "ymodem/batch.h"
#include "ymodem/block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ymodem::frame_outcome;

using test::answer;
using test::bytes;
using test::reply;
using test::scripted_link;

// Standard XMODEM/YMODEM control bytes: the receiver answers each block with ACK or NAK, and the
// sender ends a file with EOT.
constexpr std::uint8_t ACK = 0x06, NAK = 0x15, EOT = 0x04;

// Bit by bit, independent of the sender's table.
std::uint16_t reference_crc(const std::uint8_t* data, std::size_t n) {
    // The register starts at zero and each byte is divided in most significant bit first with
    // polynomial 0x1021. There is no final XOR. The sender's result is compared against this.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte enters the top half of the register, so its highest bit is the first one
        // tested below.
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b) {
            // When the bit about to leave is set, the register is shifted left and then XORed with
            // 0x1021. Otherwise it is only shifted.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Concatenates n copies of s. For n of zero or less the result is empty.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

TEST(YmodemCrc, KnownValue) {
    const std::string text = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM over the ASCII digits "123456789".
    EXPECT_EQ(ymodem::crc16_xmodem(reinterpret_cast<const std::uint8_t*>(text.data()), 9), 0x31C3);
}

// One register for both protocols: the XMODEM CRC of a packet's bytes is the packet protocol's
// check value fed two more zero bytes.
TEST(YmodemCrc, IsThePacketRegisterWithTwoZeroBytes) {
    // Several seeds vary the byte pattern, so agreement on one lucky input cannot pass the test.
    for (const int seed : {0, 1, 0x5A, 0xFF}) {
        flash::packet packet = {};
        for (std::size_t i = 0; i < 3 + flash::packet_data_size; ++i) {
            // The pattern is seed + i*31, truncated to 8 bits, so the bytes cycle through many
            // different values.
            packet[i] = static_cast<std::uint8_t>(seed + i * 31);
        }
        const std::uint16_t check = flash::packet_check_value(packet);
        const std::uint16_t xmodem = reference_crc(packet, 3 + flash::packet_data_size);
        EXPECT_EQ(serial::crc16_shift_in(0, serial::crc16_shift_in(0, check)), xmodem)
            << "seed " << seed;
        EXPECT_EQ(ymodem::crc16_xmodem(packet, 3 + flash::packet_data_size), xmodem)
            << "seed " << seed;
    }
}

TEST(YmodemCrc, BlockCrcCoversDataOnlyHighByteFirst) {
    // 0x01 (SOH) marks a 128-byte block, followed by block number 7 and its complement 0xF8 (255 -
    // 7). The data sits at offsets 3 to 130 and the CRC at 131 and 132, 133 bytes in all.
    ymodem::block block = {0x01, 0x07, 0xF8};
    for (int i = 0; i < 128; ++i) {
        block[3 + i] = static_cast<std::uint8_t>(i * 7);
    }
    // ymodem_block_crc writes the CRC of the 128 data bytes into offsets 131 and 132, high byte
    // first.
    ymodem::ymodem_block_crc(block);
    const std::uint16_t crc = reference_crc(block + 3, 128);
    EXPECT_EQ(block[131], crc >> 8);
    EXPECT_EQ(block[132], crc & 0xFF);
    // Changing a header byte and recomputing must leave the stored CRC unchanged.
    block[1] = 0x99; // the header does not enter the CRC
    ymodem::ymodem_block_crc(block);
    EXPECT_EQ(block[131], crc >> 8);
}

struct frame_case {
    const char* name;
    // An empty list means no attempt gets any reply; the "silent" case relies on this.
    std::vector<reply> replies; // one per send
    // The number of times the block is expected to be written, retries included.
    int sends;
    ymodem::frame_outcome result;
    // Everything the sender prints while sending, marks and messages together.
    std::string console;
};

// gtest calls this overload to show a parameter in failure output, so a failing case is reported
// by its name.
void PrintTo(const frame_case& c, std::ostream* os) {
    *os << c.name;
}

class SendFrame : public ::testing::TestWithParam<frame_case> {};

TEST_P(SendFrame, AttemptsAndMarks) {
    const auto& c = GetParam();
    scripted_link link;
    link.replies.assign(c.replies.begin(), c.replies.end());
    // Block number 1 and its complement 0xFE; the data is filled with 0x5A.
    ymodem::block block = {0x01, 0x01, 0xFE};
    std::fill(block + 3, block + 131, 0x5A);
    EXPECT_EQ(ymodem::ymodem_send_frame(link.line, block).outcome, c.result);
    EXPECT_EQ(static_cast<int>(link.writes.size()), c.sends);
    EXPECT_EQ(link.console, c.console);
    // A retry resends the identical 133 bytes, so no attempt may alter the block.
    for (const auto& w : link.writes) {
        EXPECT_EQ(w, bytes(block, block + ymodem::block_size))
            << "every attempt sends the same block";
    }
    // The 150 ms pause follows every complete write, none after a failed one.
    std::size_t complete_writes = static_cast<std::size_t>(c.sends);
    // Only replies actually consumed by a send are counted. A failed or short write takes away its
    // pause, so for "short_write" the expected pauses drop from 2 to 1.
    for (std::size_t i = 0; i < c.replies.size() && i < static_cast<std::size_t>(c.sends); ++i) {
        if (c.replies[i].write_fails || c.replies[i].write_short_by != 0) {
            --complete_writes;
        }
    }
    EXPECT_EQ(link.pauses, std::vector<std::uint32_t>(complete_writes, 150u));
}

// Thirty '1' marks, one per empty poll: "late_ack" shows an ACK on the 30th poll is still taken,
// and "too_late" shows one after 30 empty polls is not, so that attempt ends and the block is
// resent.
const std::string ones = std::string(30, '1');
// Printed once the fifth attempt has failed. The cases show five attempts at most before the
// outcome is refused.
const std::string retry = "Ymodem send_frame retry count exceeded\n";
reply short_write() {
    // The ACK would be acceptable, but the write comes out one byte short. The sender reports this
    // and resends instead of reading the reply.
    reply r = answer({ACK});
    r.write_short_by = 1;
    return r;
}

// Console marks as the cases fix them: '*' for ACK, '/' for NAK, '1' for each empty poll, and
// "0x43 " for an unexpected 'C', after which the block goes out again. A failed read uses one of
// the 30 polls and ends the exchange as read_failed without a resend, unless an ACK still arrives
// within the remaining polls.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendFrame,
    ::testing::Values(
        frame_case{"ack", {answer({ACK})}, 1, frame_outcome::acknowledged, "*"},
        frame_case{"nak4_ack",
                   {answer({NAK}), answer({NAK}), answer({NAK}), answer({NAK}), answer({ACK})},
                   5,
                   frame_outcome::acknowledged,
                   "////*"},
        frame_case{"silent", {}, 5, frame_outcome::refused, repeat(ones, 5) + retry},
        frame_case{"late_ack",
                   {reply{}.silence(29).data({ACK})},
                   1,
                   frame_outcome::acknowledged,
                   std::string(29, '1') + "*"},
        frame_case{"too_late",
                   {reply{}.silence(30).data({ACK}), answer({ACK})},
                   2,
                   frame_outcome::acknowledged,
                   ones + "*"},
        frame_case{"c_after_block",
                   {answer({'C'}), answer({ACK})},
                   2,
                   frame_outcome::acknowledged,
                   "0x43 *"},
        frame_case{"nak_five_times",
                   {answer({NAK}), answer({NAK}), answer({NAK}), answer({NAK}), answer({NAK})},
                   5,
                   frame_outcome::refused,
                   "/////" + retry},
        frame_case{"write_fails",
                   {test::failed_write(), answer({ACK})},
                   2,
                   frame_outcome::acknowledged,
                   "send_frame: WriteFile Failed\n*"},
        frame_case{"write_fails_always",
                   {test::failed_write(), test::failed_write(), test::failed_write(),
                    test::failed_write(), test::failed_write()},
                   5,
                   frame_outcome::refused,
                   repeat("send_frame: WriteFile Failed\n", 5) + retry},
        frame_case{"short_write",
                   {short_write(), answer({ACK})},
                   2,
                   frame_outcome::acknowledged,
                   "Error writing ymodem frame\n*"},
        frame_case{"read_fails",
                   {reply{}.fail_read(7)},
                   1,
                   frame_outcome::read_failed,
                   "ymodem_send_frame:: ReadFile Failed error = 7\n" + std::string(29, '1')},
        frame_case{"read_fails_then_ack",
                   {reply{}.fail_read(7).silence(3).data({ACK})},
                   1,
                   frame_outcome::acknowledged,
                   "ymodem_send_frame:: ReadFile Failed error = 7\n111*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendFrameDrain, EarlierRepliesAreShownAndDiscarded) {
    scripted_link link;
    // Bytes already waiting before the block goes out are echoed to the console and then dropped.
    // They are not mistaken for the reply: the ACK scripted afterwards is still the one acted on.
    link.preload(reply{}.text("CC"));
    link.replies = {answer({ACK})};
    ymodem::block block = {0x01, 0x00, 0xFF};
    EXPECT_EQ(ymodem::ymodem_send_frame(link.line, block).outcome,
              ymodem::frame_outcome::acknowledged);
    EXPECT_EQ(link.console, "CC*");
}

// A loader file in a temporary folder, named by its path relative to it.
class Batch : public ::testing::Test {
  protected:
    // The sub folder lets a test give a path with a directory part.
    void SetUp() override { std::filesystem::create_directories(dir_ / "sub"); }

    // Writes size bytes following (i*31+7) & 0xFF and returns the full path, for passing to the
    // loader.
    std::string make_file(const std::string& name, std::size_t size) {
        const auto path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>((i * 31 + 7) & 0xFF));
        }
        return path;
    }

    // Every block acknowledged; the first EOT refused, the second acknowledged.
    static void usual_receiver(scripted_link& link, int data_blocks) {
        // Replies are consumed one per write, in order. The first write is the monitor command,
        // which gets no answer.
        link.replies.push_back(reply{});       // yload command
        link.replies.push_back(answer({ACK})); // block 0
        for (int i = 0; i < data_blocks; ++i) {
            link.replies.push_back(answer({ACK}));
        }
        link.replies.push_back(answer({NAK})); // first EOT
        link.replies.push_back(answer({ACK})); // second EOT
        link.replies.push_back(answer({ACK})); // null block
    }

    // The 128 data bytes, without the 3-byte header or the 2 CRC bytes.
    static bytes block_data(const bytes& block) {
        return bytes(block.begin() + 3, block.begin() + 131);
    }

    // Has the monitor take the file at segment:0 and sends it under its own file name.
    static ymodem::batch_outcome load(scripted_link& link, const std::string& path,
                                      std::uint32_t segment) {
        std::ifstream in(path, std::ios::binary);
        const bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file's bytes are read here and passed in, together with only the file name taken
        // from the path.
        return run::load_program(link.line, segment, platform::file_name_of(path.c_str()), program)
            .outcome;
    }

    // folder_ is declared before dir_, so it is constructed first. dir_ is a reference into it and
    // would be bound to an unconstructed object if the order were swapped.
    test::temp_folder folder_{"ymodem"};
    const std::filesystem::path& dir_ = folder_.path();
};

struct size_case {
    std::size_t size;
    // Expected data block count. 300 bytes give 3 (384 bytes with filler), 128 give 2 and 256 give
    // 3, so a whole-block file still gets one filler-only block. An empty file also gets one
    // block.
    int data_blocks;
};

void PrintTo(const size_case& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class BatchSizes : public Batch, public ::testing::WithParamInterface<size_case> {};

TEST_P(BatchSizes, BlocksAndFiller) {
    const auto& c = GetParam();
    const std::string path = make_file("loader.com", c.size);
    scripted_link link;
    usual_receiver(link, c.data_blocks);
    EXPECT_EQ(load(link, path.c_str(), 0x2000), ymodem::batch_outcome::sent);

    // Writes: the command, block 0, the data blocks, two EOTs (the first refused) and the closing
    // null block. For 300 bytes that is 1 + 1 + 3 + 2 + 1 = 8.
    ASSERT_EQ(link.writes.size(), static_cast<std::size_t>(1 + 1 + c.data_blocks + 2 + 1));
    // The segment is printed in hex without a prefix, followed by ":0"; 0x2000 becomes "2000".
    EXPECT_EQ(std::string(link.writes[0].begin(), link.writes[0].end()), "yload 2000:0\n\r");
    // Block 0: the file's own name, NUL, the decimal length, NUL, zeros.
    const bytes& header = link.writes[1];
    EXPECT_EQ(bytes(header.begin(), header.begin() + 3), (bytes{0x01, 0x00, 0xFF}));
    bytes expected(128, 0);
    // expected was zero-filled, so the NUL after the length and the rest of the block are already
    // in place. For 300 bytes the fields are "loader.com", NUL, "300".
    const std::string fields = std::string("loader.com") + '\0' + std::to_string(c.size);
    std::copy(fields.begin(), fields.end(), expected.begin());
    EXPECT_EQ(block_data(header), expected);

    std::ifstream in(path, std::ios::binary);
    const bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes received;
    for (int i = 0; i < c.data_blocks; ++i) {
        const bytes& block = link.writes[2 + i];
        ASSERT_EQ(block.size(), 133u);
        // Data blocks are numbered from 1, with the complement 255 - number in byte 2.
        const auto number = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(block[1], number);
        EXPECT_EQ(block[2], 255 - number);
        const std::uint16_t crc = reference_crc(block.data() + 3, 128);
        EXPECT_EQ(block[131], crc >> 8);
        EXPECT_EQ(block[132], crc & 0xFF);
        const bytes data = block_data(block);
        received.insert(received.end(), data.begin(), data.end());
    }
    // The file's bytes, then SUB to the end of the last block.
    bytes expected_data = file;
    // The file is padded with 0x1A (SUB) to a whole number of blocks. For 300 bytes that means
    // 384, so 84 filler bytes.
    expected_data.resize(static_cast<std::size_t>(c.data_blocks) * 128, 0x1A);
    EXPECT_EQ(received, expected_data);

    const std::size_t eot = 2 + static_cast<std::size_t>(c.data_blocks);
    EXPECT_EQ(link.writes[eot], bytes{EOT});
    EXPECT_EQ(link.writes[eot + 1], bytes{EOT});
    const bytes& null_block = link.writes[eot + 2];
    EXPECT_EQ(bytes(null_block.begin(), null_block.begin() + 3), (bytes{0x01, 0x00, 0xFF}));
    EXPECT_EQ(block_data(null_block), bytes(128, 0));
    // One '*' for block 0 and one for each data block, then "FE" for the refused and the accepted
    // EOT, and '*' for the null block.
    EXPECT_EQ(link.console, std::string(static_cast<std::size_t>(c.data_blocks) + 1, '*') + "FE*");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BatchSizes,
                         ::testing::Values(size_case{300, 3}, size_case{256, 3}, size_case{0, 1},
                                           size_case{5, 1}, size_case{128, 2}),
                         [](const auto& info) {
                             return "Bytes" + std::to_string(info.param.size);
                         });

TEST_F(Batch, BlockNumbersWrapAfter255) {
    // 300*128 + 1 = 38401 bytes need 301 data blocks, so the number passes 255 more than once.
    const std::string path = make_file("big.com", 300 * 128 + 1);
    scripted_link link;
    usual_receiver(link, 301);
    EXPECT_EQ(load(link, path.c_str(), 0x2000), ymodem::batch_outcome::sent);
    EXPECT_EQ(link.writes[2 + 254][1], 255);
    // Data block 256 carries number 0 with complement 0xFF. Block 301 carries 301 % 256 = 45.
    EXPECT_EQ(link.writes[2 + 255][1], 0);
    EXPECT_EQ(link.writes[2 + 255][2], 0xFF);
    EXPECT_EQ(link.writes[2 + 256][1], 1);
    EXPECT_EQ(link.writes[2 + 300][1], 301 % 256);
}

TEST_F(Batch, HeaderNotAcknowledgedSkipsTheData) {
    const std::string path = make_file("loader.com", 300);
    scripted_link link;
    // Block 0 gets no answer to any of its five attempts. The batch still closes with an EOT and
    // the null block, both acknowledged.
    link.replies = {reply{},       reply{},      reply{},
                    reply{},       reply{},      reply{}, // yload, block 0 five times
                    answer({ACK}), answer({ACK})};        // EOT, null block
    // The segment 0x1f appears as "1f" below, in lower case.
    EXPECT_NE(load(link, path.c_str(), 0x1f), ymodem::batch_outcome::sent);
    ASSERT_EQ(link.writes.size(), 1u + 5 + 1 + 1);
    EXPECT_EQ(std::string(link.writes[0].begin(), link.writes[0].end()), "yload 1f:0\n\r");
    EXPECT_EQ(link.writes[6], bytes{EOT});
    EXPECT_EQ(link.writes[7][1], 0);
    EXPECT_NE(link.console.find(retry), std::string::npos);
    // The null block was acknowledged, so no error about it may be printed, even though the batch
    // failed.
    EXPECT_EQ(link.console.find("Error sending final null pkt 0"), std::string::npos);
}

TEST_F(Batch, FailedDataBlockStopsTheDataButEndsTheBatch) {
    // The result is 0 even when the failing block is the last one (the last
    // with file bytes, or the SUB-only block after a file of whole blocks): the
    // board has not confirmed the whole program, so it must not be started.
    struct fail_case {
        std::size_t size;
        int failing_block;
    };
    // The failing block is a middle one, the last one with file bytes, or the filler-only block of
    // a 256-byte file.
    for (const auto& c : {fail_case{300, 2}, fail_case{300, 3}, fail_case{256, 3}}) {
        const std::string path = make_file("loader.com", c.size);
        scripted_link link;
        link.replies = {reply{}, answer({ACK})};
        for (int i = 1; i < c.failing_block; ++i) {
            link.replies.push_back(answer({ACK}));
        }
        for (int i = 0; i < 5; ++i) {
            link.replies.push_back(answer({NAK}));
        }
        link.replies.push_back(answer({ACK})); // EOT
        // The null block gets no reply five times, so it is sent five times and the sender reports
        // the error.
        link.replies.push_back(reply{});       // null block never acknowledged
        for (int i = 0; i < 4; ++i) {
            link.replies.push_back(reply{});
        }
        EXPECT_NE(load(link, path.c_str(), 0x2000), ymodem::batch_outcome::sent) << c.failing_block;
        // For a failure at block 3: the command, block 0, two acknowledged blocks, five attempts,
        // the EOT and five null-block attempts, giving 2 + 2 + 5 + 1 + 5 = 15 writes.
        EXPECT_EQ(link.writes.size(), 2u + (c.failing_block - 1) + 5 + 1 + 5);
        EXPECT_NE(link.console.find("Error sending final null pkt 0\n"), std::string::npos);
    }
}

TEST_F(Batch, EotRepeatedUntilAcknowledged) {
    scripted_link link;
    // The second EOT is answered only after three empty polls and a stray 'x'. The EOT is not
    // written a third time.
    link.replies = {answer({NAK}), reply{}.silence(3).text("x").data({ACK})};
    ymodem::ymodem_send_eot(link.line);
    EXPECT_EQ(link.writes, (std::vector<bytes>{{EOT}, {EOT}}));
    EXPECT_EQ(link.console, "FFE");
}

TEST_F(Batch, EotGivesUpAfterTenTries) {
    scripted_link link;
    ymodem::ymodem_send_eot(link.line);
    EXPECT_EQ(link.writes.size(), 10u);
    // With no replies at all, each of the ten tries polls ten times and one last empty poll
    // follows.
    EXPECT_EQ(link.empty_polls, 10 * 10 + 1) << "ten polls per try, then the drain's one";
}

// YMODEM senders name a file by its own name: the directory part stays on the host, so a deep
// folder never makes the header too long.
TEST_F(Batch, BlockZeroCarriesTheFileNameWithoutItsDirectory) {
    make_file("sub/Loader.COM", 10);
    scripted_link link;
    usual_receiver(link, 1);
    // The "./sub/" part is dropped, and the name keeps its mixed case.
    EXPECT_EQ(load(link, (dir_ / "./sub/Loader.COM").string(), 0x2000),
              ymodem::batch_outcome::sent);
    // 14 bytes: the 10-character name, a NUL, "10" and another NUL.
    const std::string start(link.writes[1].begin() + 3, link.writes[1].begin() + 3 + 14);
    EXPECT_EQ(start, std::string("Loader.COM\0"
                                 "10\0",
                                 14));
}

TEST_F(Batch, MissingFileIsRefusedWithItsReasonBeforeAnythingIsSent) {
    struct missing_case {
        const char* path;
        const char* reason;
    };
    for (const auto& c : {missing_case{"/nonexistent/loader.com",
                                       "/nonexistent/loader.com: No such file or directory.\n"},
                          missing_case{nullptr, "No loader (-p) was named.\n"}}) {
        scripted_link link;
        run::loader_file loader;
        // check_loader rejects the loader before any byte reaches the line or any key is awaited.
        EXPECT_FALSE(run::check_loader(link.out, c.path, loader));
        EXPECT_TRUE(link.writes.empty());
        EXPECT_EQ(link.key_waits, 0);
        // A null path is shown as "(null)" in the message, followed by its own reason.
        EXPECT_EQ(link.console, std::string("Error opening file: ") + (c.path ? c.path : "(null)") +
                                    " process aborted\n" + c.reason);
    }
}

TEST_F(Batch, NameThatDoesNotFitBlockZeroIsRefusedBeforeSending) {
    // 128 bytes hold the name, its NUL, "300" and the length's NUL: 123 characters fit.
    const std::string fits = make_file(std::string(123, 'a'), 300);
    // 123 characters + NUL + "300" + NUL = 128 fill block 0 exactly. One more character would not
    // fit.
    const std::string too_long = make_file(std::string(124, 'b'), 300);
    {
        scripted_link link;
        usual_receiver(link, 3);
        EXPECT_EQ(load(link, fits, 0x2000), ymodem::batch_outcome::sent);
        // Offset 123 holds the NUL after the name, "300" takes 124 to 126, and 127 is the length's
        // NUL.
        EXPECT_EQ(link.writes[1][3 + 123], 0);
        EXPECT_EQ(link.writes[1][3 + 127], 0);
    }
    scripted_link link;
    // No replies are scripted, because the too-long name is refused before the command is written.
    EXPECT_NE(load(link, too_long, 0x2000), ymodem::batch_outcome::sent);
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(link.console, "Loader name too long for the YMODEM header (124 characters, at most "
                            "123): " +
                                std::string(124, 'b') + "\n");
}

} // namespace
