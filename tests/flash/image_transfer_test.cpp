// The image transfer against a scripted loader: requests, packets with their
// filler, progress lines, end markers, the next-image exchange and the final ESC.
#include "container/container_writer.h"
#include "flash/image_transfer.h"
#include "flash/packet.h"
#include "planned_file.h"
#include "scripted_link.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using test::answer;
using test::bytes;
using test::reply;
using test::scripted_link;

constexpr std::uint8_t ENQ = 0x05, ACK = 0x06, NAK = 0x15, ESC = 0x1B;
const bytes end_marker = {0x04, 0x01, 0xFE};

// The loader of one image: it asks for the offset (already on the line), then
// for the size, gives the start signal after the tool's drain, and acknowledges
// the packets and the end marker.
void one_image_loader(scripted_link& link, int packets) {
    link.replies.push_back(answer({ACK, ENQ}));                         // offset
    link.replies.push_back(reply{}.data({ACK}).silence(1).data({ACK})); // size, drain, start
    for (int i = 0; i < packets; ++i) {
        link.replies.push_back(answer({ACK}));
    }
    link.replies.push_back(answer({ACK})); // end marker
}

class Transfer : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const bytes& data) {
        const auto path = (folder_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        return path;
    }

    test::temp_folder folder_{"transfer"};
};

bytes counting(std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return b;
}

bytes data_of(const bytes& packet) {
    return bytes(packet.begin() + 3, packet.begin() + 130);
}

TEST_F(Transfer, RawFileOf300Bytes) {
    const bytes image = counting(300);
    const std::string path = write("image.raw", image);
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 3);
    const flash::transfer_report report = test::send_file(link.line, path, 0x1C0000);

    ASSERT_EQ(link.writes.size(), 7u);
    EXPECT_EQ(link.writes[0], (bytes{0x00, 0x00, 0x1C, 0x00}));
    EXPECT_EQ(link.writes[1], (bytes{0x2C, 0x01, 0x00, 0x00}));
    EXPECT_EQ(data_of(link.writes[2]), bytes(image.begin(), image.begin() + 127));
    EXPECT_EQ(data_of(link.writes[3]), bytes(image.begin() + 127, image.begin() + 254));
    bytes last(image.begin() + 254, image.end());
    last.resize(127, 0xFF);
    EXPECT_EQ(data_of(link.writes[4]), last);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(link.writes[2 + i][1], i + 1) << "numbers start at 1 for each image";
    }
    EXPECT_EQ(link.writes[5], end_marker);
    EXPECT_EQ(link.writes[6], bytes{ESC});
    EXPECT_EQ(link.console, "\n***E");
    EXPECT_EQ(report.images.at(0).offset, 0x1C0000u);
    EXPECT_TRUE(report.complete());
    EXPECT_EQ(report.bytes(), 300u);
}

TEST_F(Transfer, FileOfTwoFullPacketsGetsAFillerPacket) {
    const std::string path = write("image.raw", counting(254));
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 3);
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    ASSERT_EQ(link.writes.size(), 7u);
    EXPECT_EQ(data_of(link.writes[4]), bytes(127, 0xFF));
    EXPECT_EQ(link.console.find("Error"), std::string::npos);
    EXPECT_TRUE(report.complete());
}

TEST_F(Transfer, ProgressLinesOf64KiB) {
    const std::string path = write("image.raw", counting(65536));
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 517);
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    EXPECT_EQ(link.writes.size(), 2u + 517 + 1 + 1);
    const std::string blank = "\r                            \r";
    EXPECT_EQ(test::count_of(link.console, blank), 57);
    // The first line comes after 9 packets (1143 bytes), the last after 513 (65151).
    EXPECT_EQ(link.console.find(blank + "0002Kb of 64Kb"), 1 + 9u);
    EXPECT_NE(link.console.find("*********" + blank + "0064Kb of 64Kb****E"), std::string::npos);
    EXPECT_EQ(link.writes[2 + 516][1], 517 % 256);
    EXPECT_EQ(link.writes[2 + 255][1], 0) << "the 256th packet has number 0";
    EXPECT_EQ(link.writes[2 + 255][2], 0xFF);
}

TEST_F(Transfer, LoaderAbortAtTheFirstPacketGetsNoEndMarker) {
    const std::string path = write("image.raw", counting(300));
    scripted_link link;
    link.preload(answer({ENQ}));
    link.replies = {answer({ACK, ENQ}), reply{}.data({ACK}).silence(1).data({ACK}), answer({ESC})};
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    ASSERT_EQ(link.writes.size(), 4u);
    EXPECT_EQ(link.writes[3], bytes{ESC});
    EXPECT_EQ(link.console, "\n|\nFrame: 1h\n");
    EXPECT_FALSE(report.complete());
}

TEST_F(Transfer, FailedPacketStillGetsTheEndMarker) {
    const std::string path = write("image.raw", counting(300));
    scripted_link link;
    link.preload(answer({ENQ}));
    link.replies = {answer({ACK, ENQ}), reply{}.data({ACK}).silence(1).data({ACK})};
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    ASSERT_EQ(link.writes.size(), 2u + 5 + 10 + 1) << "five sends, ten end markers, ESC";
    EXPECT_EQ(link.writes[7], end_marker);
    EXPECT_FALSE(report.complete());
}

// A loader that answers at once puts its start signal on the line right after the size's ACK,
// where the drain before the start-signal wait finds it: it is the start signal, the packets go
// at once, and whatever text came around it is still shown as the drain shows it.
struct prompt_start_case {
    const char* name;
    reply size_answer;   // the loader's answer to the size, with nothing between its words
    std::string console; // all the console shows
};

void PrintTo(const prompt_start_case& c, std::ostream* os) {
    *os << c.name;
}

class PromptStartSignal : public Transfer,
                          public ::testing::WithParamInterface<prompt_start_case> {};

TEST_P(PromptStartSignal, IsTakenFromTheDrain) {
    const bytes image = counting(300);
    const std::string path = write("image.raw", image);
    scripted_link link;
    link.preload(answer({ENQ}));
    link.replies = {answer({ACK, ENQ}), GetParam().size_answer, answer({ACK}),
                    answer({ACK}),      answer({ACK}),          answer({ACK})};
    const flash::transfer_report report = test::send_file(link.line, path, 0);

    EXPECT_TRUE(report.complete());
    EXPECT_EQ(link.console, GetParam().console);
    ASSERT_EQ(link.writes.size(), 7u);
    EXPECT_EQ(data_of(link.writes[2]), bytes(image.begin(), image.begin() + 127));
    EXPECT_EQ(link.writes[5], end_marker);
    // Without it the start signal would be awaited for 101 waits of 100 empty polls.
    EXPECT_LT(link.empty_polls, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptStartSignal,
    ::testing::Values(prompt_start_case{"right_after_the_size_ack", answer({ACK, ACK}), "\n***E"},
                      prompt_start_case{"amid_loader_text", answer({ACK, 'o', 'k', ACK, 0x07, '!'}),
                                        "ok[\x07 07]\n!\n***E"},
                      // The size's ACK damaged into NAK: the ACK after it was taken as the start
                      // signal already, so the next ACK in the drain is only shown, as before.
                      prompt_start_case{"after_a_damaged_size_ack", answer({NAK, ACK, ACK}),
                                        "[\x06 06]\n\n***E"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, RequestsAreRepeatedUntilConfirmed) {
    const std::string path = write("image.raw", counting(10));
    scripted_link link;
    link.preload(reply{}.text("loader v1\r\n").data({ENQ}));
    link.replies = {answer({NAK}).text("bad").data({ENQ}), answer({ACK, ENQ}),
                    reply{}.data({ACK}).silence(1).data({ACK}), answer({ACK}), answer({ACK})};
    const flash::transfer_report report = test::send_file(link.line, path, 0x12345678);
    ASSERT_GE(link.writes.size(), 3u);
    EXPECT_EQ(link.writes[0], (bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(link.writes[1], (bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(link.writes[2], (bytes{10, 0, 0, 0}));
    EXPECT_TRUE(report.complete());
    EXPECT_EQ(link.console.rfind("loader v1\r\nbad", 0), 0u);
}

bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

TEST_F(Transfer, ContainerImagesFollowWithTheNextImageExchange) {
    using namespace container_test;
    const bytes first = counting(200), second = counting(127);
    const bytes file =
        records({rec(0x10, bytes(5, 9)), rec(0x01, bytes{1, 2, 3}), rec(0xFE, le32(0x1C0000)),
                 rec(0xFF, first), rec(0x01, bytes{}), rec(0xFE, le32(0x10)), rec(0xFF, second)});
    const std::string path = write("images.BIN", file);
    scripted_link link;
    link.preload(answer({ENQ}));
    link.replies = {answer({ACK, ENQ}),
                    reply{}.data({ACK}).silence(1).data({ACK}),
                    answer({ACK}),
                    answer({ACK}),
                    answer({ACK, ENQ}),                         // end marker; another image?
                    reply{}.data({ACK}).silence(1).data({ENQ}), // ENQ answered; next offset request
                    answer({ACK, ENQ}),
                    reply{}.data({ACK}).silence(1).data({ACK}),
                    answer({ACK}),
                    answer({ACK}),
                    answer({ACK})};
    const flash::transfer_report report = test::send_file(link.line, path, 0x5000);
    ASSERT_EQ(link.writes.size(), 12u);
    EXPECT_EQ(link.writes[0], le32(0x1C0000));
    EXPECT_EQ(link.writes[1], le32(200));
    EXPECT_EQ(data_of(link.writes[2]), bytes(first.begin(), first.begin() + 127));
    EXPECT_EQ(link.writes[4], end_marker);
    EXPECT_EQ(link.writes[5], bytes{ENQ});
    EXPECT_EQ(link.writes[6], le32(0x10));
    EXPECT_EQ(link.writes[7], le32(127));
    EXPECT_EQ(link.writes[8][1], 1) << "numbering starts again for the next image";
    EXPECT_EQ(data_of(link.writes[8]), second);
    EXPECT_EQ(data_of(link.writes[9]), bytes(127, 0xFF));
    EXPECT_EQ(link.writes[10], end_marker);
    EXPECT_EQ(link.writes[11], bytes{ESC});
    EXPECT_EQ(report.images.at(1).offset, 0x10u) << "each image brings its own offset";
    EXPECT_NE(std::find(link.pauses.begin(), link.pauses.end(), 100u), link.pauses.end());
    EXPECT_EQ(report.images.size(), 2u);
    EXPECT_TRUE(report.complete());
}

// A signal while the tool waits for an image's offset request: the loader never asked for that
// image, so the report does not hold it. An image it asked for stays, with how it ended.
TEST_F(Transfer, ReportHoldsOnlyTheImagesTheLoaderAskedFor) {
    using namespace container_test;
    const std::string raw = write("image.raw", counting(300));
    const std::string two =
        write("two.bin",
              records({rec(0x01, bytes{1}), rec(0xFE, le32(0x1000)), rec(0xFF, counting(100)),
                       rec(0x01, bytes{1}), rec(0xFE, le32(0x2000)), rec(0xFF, counting(100))}));
    {
        scripted_link link; // the ready byte has come; the offset request has not
        link.preload(reply{}.silence(2).interrupt_read(2));
        const flash::transfer_report report = test::send_file(link.line, raw, 0);
        EXPECT_EQ(report.outcome, flash::transfer_outcome::interrupted);
        EXPECT_TRUE(report.images.empty());
        EXPECT_EQ(link.writes, std::vector<bytes>{bytes{ESC}});
    }
    {
        scripted_link link; // image 1 goes through; the signal comes before image 2's request
        link.preload(answer({ENQ}));
        link.replies = {answer({ACK, ENQ}), reply{}.data({ACK}).silence(1).data({ACK}),
                        answer({ACK}), answer({ACK, ENQ}),
                        reply{}.data({ACK}).silence(3).interrupt_read(2)};
        const flash::transfer_report report = test::send_file(link.line, two, 0);
        EXPECT_EQ(report.outcome, flash::transfer_outcome::interrupted);
        ASSERT_EQ(report.images.size(), 1u);
        EXPECT_EQ(report.images[0].outcome, flash::image_outcome::complete);
    }
    {
        scripted_link link; // the signal comes after the offset request: the image was asked for
        link.preload(answer({ENQ}));
        link.replies = {reply{}.silence(2).interrupt_read(2)};
        const flash::transfer_report report = test::send_file(link.line, raw, 0);
        ASSERT_EQ(report.images.size(), 1u);
        EXPECT_EQ(report.images[0].outcome, flash::image_outcome::interrupted);
    }
}

// A packet that fails with no answer at all to its five sends tells that the loader fell silent;
// one refused five times does not.
TEST_F(Transfer, SilentLoaderIsToldFromARefusingOne) {
    const std::string path = write("image.raw", counting(300));
    for (const bool silent : {true, false}) {
        scripted_link link;
        link.preload(answer({ENQ}));
        link.replies = {answer({ACK, ENQ}), reply{}.data({ACK}).silence(1).data({ACK}),
                        answer({ACK})};
        for (int send = 0; send < 5 && !silent; ++send) {
            link.replies.push_back(answer({NAK}));
        }
        const flash::transfer_report report = test::send_file(link.line, path, 0);
        ASSERT_EQ(report.images.size(), 1u);
        EXPECT_EQ(report.images[0].outcome, flash::image_outcome::packet_failed);
        EXPECT_EQ(report.images[0].loader_silent, silent);
        EXPECT_EQ(report.images[0].bytes, 127u);
    }
}

TEST_F(Transfer, ContainerWithoutImageSendsOnlyEscape) {
    using namespace container_test;
    const std::string path = write("none.bin", records({rec(0x01, bytes{1}), rec(0x10, bytes{2})}));
    scripted_link link;
    link.preload(answer({ENQ}));
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    EXPECT_EQ(link.writes, std::vector<bytes>{bytes{ESC}});
    EXPECT_EQ(report.outcome, flash::transfer_outcome::no_image);
    EXPECT_FALSE(report.complete());
    EXPECT_NE(link.console.find("holds no flash image"), std::string::npos);
}

// A file shorter than its plan has changed since it was checked: the image stops where the file
// ends, its end marker goes, and no image after it is sent.
TEST_F(Transfer, DataShorterThanPlannedIsAChangedFile) {
    using namespace container_test;
    const bytes file = records({rec(0x01, bytes{}), rec(0xFE, le32(0)),
                                claiming(unclosed(rec(0xFF, counting(200))), 300)});
    const std::string path = write("short.bin", file);
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 1);
    const flash::transfer_report report = test::send_file(link.line, path, 0);
    ASSERT_EQ(link.writes.size(), 2u + 1 + 1 + 1) << "one packet, no more after the file's end";
    EXPECT_EQ(link.writes[3], end_marker);
    EXPECT_EQ(report.outcome, flash::transfer_outcome::data_changed);
    ASSERT_EQ(report.images.size(), 1u);
    EXPECT_EQ(report.images[0].outcome, flash::image_outcome::data_changed);
    EXPECT_EQ(report.images[0].sha256, test::sha256_of(counting(127)));
    EXPECT_FALSE(report.complete());
}

// Bytes that differ from the plan's show when the image's last packet is read: that packet is not
// sent, so the loader never has the whole image, and no image after it is sent.
TEST_F(Transfer, ImageUnlikeItsPlanLosesItsLastPacket) {
    using namespace container_test;
    const bytes first = counting(300), second = counting(10);
    const std::string path =
        write("two.bin", records({rec(0x01, bytes{}), rec(0xFE, le32(0x1000)), rec(0xFF, first),
                                  rec(0x01, bytes{}), rec(0xFE, le32(0x2000)), rec(0xFF, second)}));
    const flash::transfer_plan plan = test::plan_of(path, 0);
    bytes other = first;
    other[290] ^= 0x5A;
    write("two.bin", records({rec(0x01, bytes{}), rec(0xFE, le32(0x1000)), rec(0xFF, other),
                              rec(0x01, bytes{}), rec(0xFE, le32(0x2000)), rec(0xFF, second)}));
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 2);
    const flash::transfer_report report = test::send_file(link.line, plan);
    ASSERT_EQ(link.writes.size(), 2u + 2 + 1 + 1) << "two packets, the end marker, ESC";
    EXPECT_EQ(link.writes[4], end_marker);
    EXPECT_EQ(link.writes[5], bytes{ESC});
    EXPECT_EQ(report.outcome, flash::transfer_outcome::data_changed);
    ASSERT_EQ(report.images.size(), 1u);
    EXPECT_EQ(report.images[0].outcome, flash::image_outcome::data_changed);
    EXPECT_EQ(report.images[0].packets, 2u);
    EXPECT_EQ(report.images[0].sha256, test::sha256_of(bytes(other.begin(), other.begin() + 254)));
}

// A data file that cannot be read where it was read before is a read error.
TEST_F(Transfer, UnreadableDataFileIsAReadError) {
    flash::transfer_plan plan{
        folder_.path().string(), {{0, 10, 0, test::sha256_of(bytes(10))}}, {}};
    scripted_link link;
    link.preload(answer({ENQ}));
    one_image_loader(link, 0);
    const flash::transfer_report report = test::send_file(link.line, plan);
    ASSERT_EQ(report.images.size(), 1u);
    EXPECT_EQ(report.images[0].outcome, flash::image_outcome::read_error);
    EXPECT_NE(link.console.find("Error reading file " + plan.data_path + "\n"), std::string::npos)
        << link.console;
    EXPECT_FALSE(report.complete());
}

TEST(AbortLine, NamesTheDataFile) {
    EXPECT_EQ(flash::data_file_abort_line("/nonexistent/bios.bin"),
              "Error opening file /nonexistent/bios.bin: process aborted\n");
    EXPECT_EQ(flash::data_file_abort_line(nullptr), "Error opening file (null): process aborted\n");
}

} // namespace
