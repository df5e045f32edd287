// orlik-image as an operator runs it: the listing and its exit status, pack's command line, and
// a packed container flashed by the tool onto the simulated board, compared byte for byte.
#include "container/container_cases.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test::random_text;
using namespace std::chrono_literals;
using container_test::bytes;

// Copies the bytes one for one into a string, the form that test::write_file takes.
std::string text_of(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// Each test runs in its own folder under the temp directory, named by the test and the process id.
// TearDown removes the folder only when the test passed, so a failing test's inputs and outputs
// stay for inspection.
class OrlikImage : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("orlik-image-") + info->name() + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    struct result {
        int code;
        std::string output;
    };
    // Runs the program inside dir_, so bare file names in args resolve in the test's folder. It
    // waits up to limit and returns the exit code together with what was written to output.txt,
    // the same file for every run in a test.
    result run(const std::string& program, const std::vector<std::string>& args,
               std::chrono::seconds limit = 30s) {
        const std::string out = (dir_ / "output.txt").string();
        // In the test's folder: names as an operator gives them, without a directory.
        test::child c(program, args, out, -1, dir_);
        const int code = c.wait(limit);
        return {code, test::read_file(out)};
    }
    result image(const std::vector<std::string>& args) { return run(ORLIK_IMAGE, args); }

    fs::path dir_;
};

// In these cases, a command that succeeds exits with 0. A command line that cannot be parsed, or
// an offset that does not fit, exits with 2. A named file that cannot be listed or packed exits
// with 1.
TEST_F(OrlikImage, CommandLineAndListingExitStatus) {
    using namespace container_test;
    // good is 364 bytes. A 22-byte start record, a 23-byte offset record and a 17-byte data header
    // put the 300 image bytes at byte 62, and 2 closing bytes follow them. Cutting at 162
    // therefore leaves 100 of the 300 bytes, as the expected message says.
    const bytes good = records(image_run({0, 0, 0x1C, 0}, pattern(300, 1)));
    test::write_file(dir_ / "good.bin", text_of(good));
    std::vector<record> bad = image_run({0, 0, 0x1C, 0}, pattern(300, 1));
    // Changes the third magic byte, so the listing fails at byte 2 of the first record.
    bad[0].magic = {0x7F, 0xF0, 0x56};
    test::write_file(dir_ / "bad.bin", text_of(records(bad)));
    test::write_file(dir_ / "cut.bin", text_of(cut(good, 162)));
    bytes short_rest = good;
    // The second image is cut 30 bytes in, at 364 + 30 = 394. Its 22-byte start record is whole,
    // and the cut falls in the header of the next record at 386. The listing still succeeds with a
    // warning.
    append_bytes(short_rest, cut(records(image_run({0, 0, 0x1E, 0}, pattern(40, 3))), 30));
    test::write_file(dir_ / "short_rest.bin", text_of(short_rest));
    // The same container is placed in a folder with a dot in its name, and again under a name
    // ending in .old, which the listing must report as sent as one raw image.
    fs::create_directory(dir_ / "v1.0");
    test::write_file(dir_ / "v1.0/good.bin", text_of(good));
    test::write_file(dir_ / "v1.0/good.bin.old", text_of(good));
    test::write_file(dir_ / "image.raw", random_text(500, 1));
    // A FIFO is neither a regular file nor a folder. list and pack must both refuse it, and pack
    // must not replace it.
    ASSERT_EQ(mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);

    struct cli_case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;
    };
    // Offsets use the tool's number syntax: 1M lists as 0x100000, 010 as 8 and 2k, as 0x800. Four
    // 500-byte images pack to 4 × (19 + 23 + 17 + 500 + 2) = 2244 bytes. 0xFFFFFE0C + 500 ends
    // exactly at 2^32, so 0xFFFFFE0D runs one byte past. 4g, 4096m, and 0x400000k each come to
    // 2^32.
    const std::vector<cli_case> cases = {
        {"help", {"--help"}, 0, {"usage: orlik-image list FILE", "pack -o OUT.bin"}},
        {"version", {"--version"}, 0, {"orlik-image " VANTREL_VERSION "\n"}},
        {"no_command", {}, 2, {"usage:"}},
        {"unknown_command", {"show", "good.bin"}, 2, {"usage:"}},
        {"list_without_file", {"list"}, 2, {"usage:"}},
        {"list_missing_file", {"list", "absent.bin"}, 1, {"absent.bin: No such file"}},
        {"list_sound_file",
         {"list", "good.bin"},
         0,
         {"good.bin: 364 bytes, 3 records, 1 image", "0x001C0000         300  0x001C012C",
          "vantrel finds 1 image and reads each one whole"}},
        {"list_bad_magic",
         {"list", "bad.bin"},
         1,
         {"bad.bin: byte 2: no record starts at byte 0",
          "vantrel refuses this file before it opens the port (exit status 2): bad.bin holds no "
          "flash image"}},
        {"list_cut_image",
         {"list", "cut.bin"},
         1,
         {"cut.bin: byte 162: the file ends at byte 162 after 100 of the 300 bytes of image 1",
          "vantrel refuses this file before it opens the port (exit status 2): cut.bin is cut "
          "short: the file ends 100 bytes into the 300 bytes of image 1."}},
        {"list_rest_cut_in_its_records",
         {"list", "short_rest.bin"},
         0,
         {"warning: byte 394: the file ends at byte 394 inside the header of the record at byte "
          "386",
          "finds 1 image"}},
        {"list_container_in_a_dotted_folder",
         {"list", "v1.0/good.bin"},
         0,
         {"vantrel finds 1 image and reads each one whole"}},
        {"list_name_the_tool_sends_raw",
         {"list", "v1.0/good.bin.old"},
         1,
         {"sends this file as one raw image"}},
        {"pack_without_output", {"pack", "0:image.raw"}, 2, {"needs -o OUT.bin"}},
        {"pack_without_input", {"pack", "-o", "x.bin"}, 2, {"at least one OFFSET:FILE"}},
        {"pack_two_outputs", {"pack", "-o", "x.bin", "-oy.bin", "0:image.raw"}, 2, {"one -o"}},
        {"pack_offset_not_a_number",
         {"pack", "-o", "x.bin", "x:image.raw"},
         2,
         {"not OFFSET:FILE"}},
        {"pack_offset_with_junk",
         {"pack", "-o", "x.bin", "0x10zz:image.raw"},
         2,
         {"not OFFSET:FILE"}},
        {"pack_without_file", {"pack", "-o", "x.bin", "0x10:"}, 2, {"not OFFSET:FILE"}},
        {"pack_overlap", {"pack", "-o", "x.bin", "0:image.raw", "256:image.raw"}, 1, {"overlap"}},
        // A suffix that shifts bits out would pack the image at the low bits that are left.
        {"pack_offset_4g",
         {"pack", "-o", "x.bin", "4g:image.raw"},
         2,
         {"4g:image.raw: the offset 4g does not fit in 32 bits (its suffix shifts bits out)"}},
        {"pack_offset_4096m",
         {"pack", "-o", "x.bin", "4096m,:image.raw"},
         2,
         {"the offset 4096m, does not fit in 32 bits"}},
        {"pack_offset_0x400000k", {"pack", "-o", "x.bin", "0x400000k:image.raw"}, 2, {"32 bits"}},
        {"pack_past_the_last_flash_byte",
         {"pack", "-o", "x.bin", "0xFFFFFE0D:image.raw"},
         1,
         {"run past the 32-bit flash address space"}},
        {"pack_onto_a_fifo",
         {"pack", "-o", "fifo.bin", "0:image.raw"},
         1,
         {"fifo.bin: not a regular file (a directory, a pipe, a device or a socket)"}},
        {"pack_onto_a_folder",
         {"pack", "-o", "v1.0", "0:image.raw"},
         1,
         {"v1.0: not a regular file"}},
        {"list_a_fifo", {"list", "fifo.bin"}, 1, {"fifo.bin: not a regular file"}},
        {"pack_to_the_last_flash_byte_and_below_4g",
         {"pack", "-o", "top.bin", "0xFFFFFE0C:image.raw", "4095m:image.raw"},
         0,
         {"top.bin: ", "2 images", "0xFFFFFE0C", "0xFFF00000"}},
        {"pack_with_the_tools_numbers",
         {"pack", "-opacked.bin", "1M:image.raw", "010:image.raw", "0x1c0000:image.raw",
          "2k,:image.raw"},
         0,
         {"packed.bin: 2244 bytes, 4 images", "0x00100000", "0x00000008", "0x001C0000",
          "0x00000800"}},
    };
    // A case passes only if its exit status matches and its output holds every expected piece, in
    // any order.
    for (const cli_case& c : cases) {
        SCOPED_TRACE(c.name);
        const result r = image(c.args);
        EXPECT_EQ(r.code, c.code) << r.output;
        for (const std::string& piece : c.says) {
            EXPECT_NE(r.output.find(piece), std::string::npos) << "missing: " << piece << "\n"
                                                               << r.output;
        }
    }
    // None of the refused pack commands created x.bin.
    EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
    // Neither the FIFO nor the folder was replaced by a written file.
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.bin"));
    EXPECT_TRUE(fs::is_directory(dir_ / "v1.0"));
    // What pack wrote lists as it said.
    const result listed = image({"list", "packed.bin"});
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_NE(listed.output.find("12 records, 4 images"), std::string::npos) << listed.output;
}

// What vantrel does with a data file when the named port does not exist: a refused file ends
// the run with exit code 2 before the port is opened; an accepted one gets as far as the port.
constexpr const char* absent_port = "/dev/vantrel-test-no-such-port";

// A refusal means exit status 2, the "Error opening file" line naming the data file and followed
// by the reason, and no mention of the port's path, which shows the port was never reached.
void expect_vantrel_refuses(const std::string& name, int code, const std::string& output,
                            const std::string& reason) {
    EXPECT_EQ(code, 2) << output;
    EXPECT_NE(output.find("Error opening file " + name + ": process aborted\n" + reason),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(absent_port), std::string::npos) << "the port was opened:\n" << output;
}

// Acceptance means any status but 2, no file error, and a "Busy" line naming the absent port,
// which the run reaches only after it has taken the file.
void expect_vantrel_accepts(int code, const std::string& output) {
    EXPECT_NE(code, 2) << output;
    EXPECT_EQ(output.find("Error opening file"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("Busy ") + absent_port), std::string::npos) << output;
}

// One verdict per file: orlik-image list and vantrel accept the same containers and refuse the
// same ones, for the same reason.
TEST_F(OrlikImage, ListAndVantrelJudgeEachContainerAlike) {
    test::write_file(dir_ / "loader.com", random_text(300, 7));
    // Each verdict case is written as NAME.bin, listed, and handed to vantrel with the absent port
    // and a random loader. The case's accepted flag and its reason must match the output of both
    // programs.
    for (const container_test::verdict_case& c : container_test::verdict_cases()) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        test::write_file(dir_ / name, text_of(c.file));
        const result listed = image({"list", name});
        const result flashed = run(VANTREL, {"-c", absent_port, "-p", "loader.com", "-d", name});
        if (c.accepted) {
            EXPECT_EQ(listed.code, 0) << listed.output;
            EXPECT_NE(listed.output.find("reads each one whole"), std::string::npos)
                << listed.output;
            expect_vantrel_accepts(flashed.code, flashed.output);
        } else {
            EXPECT_EQ(listed.code, 1) << listed.output;
            EXPECT_NE(listed.output.find("vantrel refuses this file before it opens the port "
                                         "(exit status 2): " +
                                         std::string(c.reason)),
                      std::string::npos)
                << listed.output;
            expect_vantrel_refuses(name, flashed.code, flashed.output, c.reason);
        }
    }
}

// vantrel's raw files: an image must end at the last flash byte at the latest, and a file too
// large to travel is refused by its size, before it is read (a 4 GiB file once took 30 s of
// reading and hashing). The large files are sparse: they take no room on the disk.
TEST_F(OrlikImage, VantrelRefusesRawFilesByRangeAndSizeAtOnce) {
    test::write_file(dir_ / "loader.com", random_text(300, 7));
    test::write_file(dir_ / "image.raw", random_text(1000, 8));
    // off_t{1} << 32 is 4 GiB, one more byte than a 32-bit size can count; off_t{1} << 31 is 2
    // GiB.
    for (const auto& [name, size] :
         {std::pair<const char*, off_t>{"big.raw", off_t{1} << 32}, {"huge.com", off_t{1} << 31}}) {
        test::write_file(dir_ / name, "");
        ASSERT_EQ(truncate((dir_ / name).c_str(), size), 0) << name;
    }
    struct raw_case {
        const char* name;
        std::vector<std::string> args;
        const char* refused; // the file named in the refusal; null: accepted
        std::string reason;
    };
    // image.raw is 1000 (0x3E8) bytes. At 0xFFFFFC18 it ends exactly at 2^32 and is accepted; at
    // 0xFFFFFF00 it runs past 2^32 and is refused.
    const std::vector<raw_case> cases = {
        {"past_the_last_flash_byte",
         {"-p", "loader.com", "-d", "image.raw", "-o", "0xFFFFFF00"},
         "image.raw",
         "image.raw (1000 bytes at -o 0xFFFFFF00) runs past the end of the 32-bit flash address "
         "space: the loader would be given a range that wraps to 0.\n"},
        {"ending_at_the_last_flash_byte",
         {"-p", "loader.com", "-d", "image.raw", "-o", "0xFFFFFC18"},
         nullptr,
         ""},
        // -o keeps its number syntax: 4g is 0, as the manual says.
        {"offset_4g_is_0", {"-p", "loader.com", "-d", "image.raw", "-o", "4g"}, nullptr, ""},
        {"raw_file_of_4_gib",
         {"-p", "loader.com", "-d", "big.raw"},
         "big.raw",
         "big.raw holds 4294967296 bytes; an image travels with a 32-bit size.\n"},
        {"loader_of_2_gib",
         {"-p", "huge.com", "-d", "image.raw"},
         nullptr,
         "huge.com is too large for the YMODEM header's length.\n"},
    };
    for (const raw_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", absent_port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Loosely bounded: reading the large files through takes far longer.
        const result r = run(VANTREL, args, 10s);
        // An empty reason means the run is accepted. A named file means the data file is refused.
        // Otherwise the loader is refused, and its message puts a colon before the file name and
        // the name before "process aborted".
        if (c.reason.empty()) {
            expect_vantrel_accepts(r.code, r.output);
        } else if (c.refused != nullptr) {
            expect_vantrel_refuses(c.refused, r.code, r.output, c.reason);
        } else { // the loader's refusal
            EXPECT_EQ(r.code, 2) << r.output;
            EXPECT_NE(r.output.find("Error opening file: huge.com process aborted\n" + c.reason),
                      std::string::npos)
                << r.output;
        }
    }
}

// Three raw images packed with orlik-image, flashed by vantrel onto orlik-sim at 115200 baud.
TEST_F(OrlikImage, PackedContainerFlashesByteForByte) {
    // Three images of 65613, 1 and 5080 bytes, each lying inside the 2 MiB flash that the test
    // expects.
    const std::vector<std::pair<std::uint32_t, std::string>> images = {
        {0x1C0000, random_text(65536 + 77, 2)},
        {0x10, random_text(1, 3)},
        {0x100000, random_text(127 * 40, 4)}};
    std::vector<std::string> pack = {"pack", "-o", "bios.bin"};
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string name = "part" + std::to_string(i) + ".raw";
        test::write_file(dir_ / name, images[i].second);
        char offset[16];
        // Formats each offset as 0x%X followed by a colon. The longest result, "0x" with 8 digits
        // and ":", fits the 16-byte buffer together with its terminator.
        std::snprintf(offset, sizeof offset, "0x%X:", images[i].first);
        pack.push_back(offset + name);
    }
    const result packed = image(pack);
    ASSERT_EQ(packed.code, 0) << packed.output;
    const result listed = image({"list", "bios.bin"});
    ASSERT_EQ(listed.code, 0) << listed.output;
    test::write_file(dir_ / "loader.com", random_text(3000, 5));

    const std::string link = (dir_ / "orlik0").string();
    // The simulated board is started first. vantrel runs only once the board's link path exists;
    // otherwise the test stops.
    test::child board(ORLIK_SIM,
                      {"--link", link, "--flash", "flash.bin", "--idle", "8", "--timeout", "150"},
                      (dir_ / "board.txt").string(), -1, dir_);
    ASSERT_TRUE(test::wait_for_path(link, 5s)) << "the simulated board did not start";
    const result flashed =
        run(VANTREL, {"-c", link, "-p", "loader.com", "-d", "bios.bin", "-b", "115"}, 120s);
    // The board is waited for after vantrel, so that flash.bin is complete before it is read
    // below.
    EXPECT_GE(board.wait(60s), 0) << "the simulated board did not end";
    EXPECT_EQ(flashed.code, 0) << flashed.output;
    EXPECT_NE(flashed.output.find("Flash programmed: 3 images"), std::string::npos)
        << flashed.output;

    // flash.bin must hold, byte for byte, 2 MiB of 0xFF with each image written at its offset.
    std::string expected(2u << 20, '\xFF');
    for (const auto& [offset, data] : images) {
        expected.replace(offset, data.size(), data);
    }
    const std::string flash = test::read_file(dir_ / "flash.bin");
    ASSERT_EQ(flash.size(), expected.size());
    // Compared with == rather than EXPECT_EQ, so that a mismatch prints one line instead of two 2
    // MiB strings.
    EXPECT_TRUE(flash == expected) << "the simulated flash differs from the packed images";
}

} // namespace
