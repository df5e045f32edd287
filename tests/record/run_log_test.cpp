// The run record's pieces: SHA-256 against known vectors and against sha256sum, the JSON string
// escaping, and one record as a whole read back with a strict JSON reader.
#include "processes.h"
#include "record/run_record.h"
#include "record/sha256.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string digest_of(const std::string& data) {
    digest::sha256 hash;
    hash.add(data.data(), data.size());
    return hash.hex_digest();
}

struct vector_case {
    std::string data;
    const char* digest;
};

class Sha256Vector : public ::testing::TestWithParam<vector_case> {};

TEST_P(Sha256Vector, MatchesTheKnownDigest) {
    EXPECT_EQ(digest_of(GetParam().data), GetParam().digest);
}

// The four inputs are the empty message, one block, a 56-byte message whose padding spills into a
// second block, and a million bytes spanning many blocks. The name lambda passes only the first 16
// characters and the index to test::case_name, so the million-byte case still gets a short name.
INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vector,
    ::testing::Values(
        vector_case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        vector_case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        vector_case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        vector_case{std::string(1000000, 'a'),
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return test::case_name(info.param.data.substr(0, 16), info.index); });

// The sizes around the padding's edges and a file of a few blocks of 8 KiB, each fed in pieces
// of odd sizes, give what sha256sum gives for the same file.
TEST(Sha256, EqualsSha256sumOfTheFile) {
    // std::system returns nonzero when the shell cannot find or run the tool, so hosts without
    // sha256sum skip the test instead of failing it.
    if (std::system("sha256sum --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sha256sum is not installed";
    }
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    const fs::path file =
        fs::temp_directory_path() / ("vantrel-sha256-" + std::to_string(getpid()));
    // 55 is the longest input whose padding fits one block (55+1+8=64), and 56 needs a second
    // block. 63/64/65 straddle the first block edge, 119/120 repeat the padding edge one block
    // later, and 128 is exactly two blocks. Seeding random_text with the size makes each file
    // reproducible.
    for (const std::size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 40000u}) {
        const std::string data = test::random_text(size, static_cast<unsigned>(size));
        test::write_file(file, data);
        digest::sha256 hash;
        // Piece sizes run 1, 3, 9, 27, 81, then 243%97=49, 147%97=50, and so on. Splits therefore
        // fall off the 64-byte grid, and the piece never becomes 0 because 97 is prime. The min
        // clips the last piece to the bytes left.
        for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 97) {
            hash.add(data.data() + at, std::min(piece, data.size() - at));
        }
        // sha256sum prints the 64 hex digits before the file name, so reading 64 bytes takes only
        // the digest. Resizing to fread's count turns a short read into a visible mismatch rather
        // than trailing NULs.
        std::string printed(64, '\0');
        std::FILE* tool = popen(("sha256sum " + file.string()).c_str(), "r");
        ASSERT_NE(tool, nullptr);
        printed.resize(std::fread(printed.data(), 1, printed.size(), tool));
        pclose(tool);
        EXPECT_EQ(hash.hex_digest(), printed) << size << " bytes";
    }
    fs::remove(file);
}

// The raw input and the exact quoted JSON text that json_string must produce for it.
struct string_case {
    std::string text;
    std::string json;
};

class JsonString : public ::testing::TestWithParam<string_case> {};

// Checks the exact bytes and also that a strict reader accepts them. With exceptions off, parse
// returns a discarded value instead of throwing, so the failure message can show the text.
TEST_P(JsonString, EscapedAndValidUtf8) {
    EXPECT_EQ(record::json_string(GetParam().text), GetParam().json);
    auto back = nlohmann::json::parse(GetParam().json, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << "not valid JSON: " << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonString,
    ::testing::Values(string_case{"loader.com", "\"loader.com\""},
                      string_case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      string_case{"\n\r\t", "\"\\n\\r\\t\""},
                      string_case{std::string("\x00\x1b\x1f", 3), "\"\\u0000\\u001b\\u001f\""},
                      string_case{"del\x7f", "\"del\x7f\""},
                      string_case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                  "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      // not UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence
                      string_case{"x\xffy", "\"x\\ufffdy\""},
                      string_case{"\xc0\x80", "\"\\ufffd\\ufffd\""},
                      string_case{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                      string_case{"\xe2\x82", "\"\\ufffd\\ufffd\""},
                      string_case{"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return test::case_name(info.param.text, info.index); });

// Every field gets a distinct value, and a quote in the serial number shows escaping survives a
// round trip. The second image is erase_failed, so the outcome must come out incomplete even
// though the transfer was sent.
TEST(RunRecord, IsOneLineOfJsonWithEveryField) {
    record::run_record r;
    r.port = "/dev/ttyUSB0";
    r.port_stable_name = "/dev/serial/by-id/usb-FTDI_x-if00-port0";
    r.port_serial_number = "A1\"B2";
    r.baud = 115200;
    r.latency_timer_ms = 16;
    r.loader_path = "dir/loader.com";
    r.data_path = "bios.bin";
    r.container = true;
    r.loader = {3000, std::string(64, 'a'), ""};
    r.data = {7000, std::string(64, 'b'), ""};
    r.ymodem = ymodem::batch_report{ymodem::batch_outcome::sent, 24, 2};
    flash::image_report image;
    image.offset = 0x1C0000;
    image.size = 3000;
    image.packets = 24;
    image.resends = 1;
    image.erases = 1;
    image.bytes = 3000;
    image.outcome = flash::image_outcome::complete;
    r.images = {image, image};
    r.images[1].outcome = flash::image_outcome::erase_failed;
    r.failure = "the loader reported a failed erase";

    // The second argument is the exit code the record carries, read back below as exit_code 3.
    const std::string line = record::format_run_record(r, 3);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // find gives the first newline; equal to the last index means the terminator is the only one,
    // so the record is a single JSON line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    nlohmann::json& j = record;
    EXPECT_EQ(j["tool"].get<std::string>(), "vantrel");
    EXPECT_EQ(j["version"].get<std::string>(), record::tool_version);
    // start is checked only by its shape: 24 characters, a T after a 10-character date, and a
    // trailing Z for UTC.
    EXPECT_TRUE(j["start"].get<std::string>().size() == 24 &&
                j["start"].get<std::string>()[10] == 'T' &&
                j["start"].get<std::string>().back() == 'Z')
        << j["start"].get<std::string>();
    EXPECT_TRUE(j["duration_s"].is_number());
    EXPECT_EQ(j["port"].get<std::string>(), "/dev/ttyUSB0");
    EXPECT_EQ(j["port_stable_name"].get<std::string>(), "/dev/serial/by-id/usb-FTDI_x-if00-port0");
    EXPECT_EQ(j["port_serial_number"].get<std::string>(), "A1\"B2");
    // Numbers are read as double so the comparison holds however the value was written.
    EXPECT_EQ(j["baud"].get<double>(), 115200);
    EXPECT_EQ(j["latency_timer_ms"].get<double>(), 16);
    EXPECT_EQ(j["loader"]["path"].get<std::string>(), "dir/loader.com");
    EXPECT_EQ(j["loader"]["size"].get<double>(), 3000);
    EXPECT_EQ(j["loader"]["sha256"].get<std::string>(), std::string(64, 'a'));
    EXPECT_TRUE(j["data"]["container"].get<bool>());
    EXPECT_EQ(j["data"]["size"].get<double>(), 7000);
    EXPECT_EQ(j["ymodem"]["result"].get<std::string>(), "sent");
    EXPECT_EQ(j["ymodem"]["blocks"].get<double>(), 24);
    EXPECT_EQ(j["ymodem"]["resends"].get<double>(), 2);
    ASSERT_EQ(j["images"].size(), 2u);
    EXPECT_EQ(j["images"][0]["offset"].get<double>(), 0x1C0000);
    EXPECT_EQ(j["images"][0]["packets"].get<double>(), 24);
    EXPECT_EQ(j["images"][0]["resends"].get<double>(), 1);
    EXPECT_EQ(j["images"][0]["erases"].get<double>(), 1);
    EXPECT_EQ(j["images"][0]["result"].get<std::string>(), "complete");
    EXPECT_EQ(j["images"][1]["result"].get<std::string>(), "erase-failed");
    // outcome is never set on r; it is derived here from the erase-failed image.
    EXPECT_EQ(j["outcome"].get<std::string>(), "incomplete");
    EXPECT_EQ(j["failure"].get<std::string>(), "the loader reported a failed erase");
    EXPECT_EQ(j["exit_code"].get<double>(), 3);
}

// What is not known is null, never an empty text or a zero that could be taken for a value.
TEST(RunRecord, UnknownFieldsAreNull) {
    // Only the port is set, so every other member keeps its default and must print as null. With
    // no transfer and exit code 2, the outcome is refused.
    record::run_record r;
    r.port = "COM1";
    auto record = nlohmann::json::parse(record::format_run_record(r, 2), nullptr, false);
    ASSERT_FALSE(record.is_discarded());
    nlohmann::json& j = record;
    for (const char* key :
         {"port_stable_name", "port_serial_number", "ymodem", "failure", "key_wait_s", "host",
          "batch", "label", "images_in_file", "latency_timer_ms"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    // The loader object itself is present with null members, while images stays an empty array
    // rather than null.
    EXPECT_TRUE(j["members"].is_null());
    EXPECT_TRUE(j["loader"]["path"].is_null());
    EXPECT_TRUE(j["loader"]["size"].is_null());
    EXPECT_TRUE(j["loader"]["sha256"].is_null());
    EXPECT_TRUE(j["images"].is_array());
    EXPECT_EQ(j["outcome"].get<std::string>(), "refused");
}

// The run's length ends where its final key wait begins; the wait's own length is apart. Tags
// keep their order, and their text is escaped as every text of the record is.
TEST(RunRecord, KeyWaitApartAndTagsInOrder) {
    using namespace std::chrono_literals;
    record::run_record r;
    // The run started 10 s ago and its key wait began 3 s in, lasting 6.5 s. duration_s is
    // therefore 3.000, from start to the wait, not 10, and both lengths print with three decimals.
    r.started = std::chrono::steady_clock::now() - 10s;
    r.key_wait = serial::key_wait_time{r.started + 3s, 6500ms};
    r.tags = {{"station", "3"}, {"operator", "A \"B\"\x01"}, {"lot", "\xff"}};
    r.images_in_file = 0;
    flash::image_report image;
    image.sha256 = std::string(64, 'c');
    // The second, default image has no hash, which must print as null rather than an empty string.
    r.images = {image, flash::image_report{}};
    const std::string line = record::format_run_record(r, 0);
    EXPECT_NE(line.find(R"("duration_s":3.000,"key_wait_s":6.500,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("tags":{"station":"3","operator":"A \"B\"\u0001","lot":"\ufffd"})"),
              std::string::npos)
        << line;
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    EXPECT_EQ(record["images_in_file"].get<double>(), 0) << "a count of 0 is a count, not null";
    EXPECT_TRUE(record["images_in_file"].is_number());
    EXPECT_EQ(record["images"][0]["sha256"].get<std::string>(), std::string(64, 'c'));
    EXPECT_TRUE(record["images"][1]["sha256"].is_null());
}

// The port given is found in the lister's list by any of the names it goes by.
TEST(RunRecord, PortFactsComeFromTheListedPort) {
    // Three listed ports: a USB port with a stable name and serial number, a COM port with only a
    // serial number, and a UART with neither.
    platform::port_info usb;
    usb.name = "/dev/ttyUSB0";
    usb.stable_name = "/dev/serial/by-id/usb-FTDI-if00";
    usb.usb = true;
    usb.serial_number = "FT123";
    platform::port_info com;
    com.name = "COM3";
    com.usb = true;
    com.serial_number = "W9";
    platform::port_info uart;
    uart.name = "/dev/ttyS0";
    const std::vector<platform::port_info> ports = {usb, com, uart};
    struct given_case {
        const char* port;
        const char* stable;
        const char* serial;
    };
    for (const given_case c :
         {given_case{"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI-if00", "FT123"},
          given_case{"/dev/serial/by-id/usb-FTDI-if00", "/dev/serial/by-id/usb-FTDI-if00", "FT123"},
          given_case{"com3", "", "W9"}, given_case{"\\\\.\\COM3", "", "W9"},
          given_case{"COM1", "", ""}, given_case{"/dev/ttyUSB7", "", ""}}) {
        record::run_record r;
        r.port = c.port;
        record::note_port(r, ports);
        EXPECT_EQ(r.port_stable_name, c.stable) << c.port;
        EXPECT_EQ(r.port_serial_number, c.serial) << c.port;
    }
}

} // namespace
