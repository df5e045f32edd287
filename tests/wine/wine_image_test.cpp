// orlik-image.exe under Wine beside the Linux orlik-image: each command run by both in two folders
// of the same files. The exit code and the console match, the console with the CR LF line ends
// that the C runtime writes on Windows (as vantrel.exe writes them), and a packed container is
// the same file byte for byte.
#include "processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Linux console as the Windows C runtime writes it: every LF after a CR.
std::string windows_line_ends(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

struct image_case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* output; // the file the command writes, compared between the two; "" for none
};

class WineImage : public ::testing::TestWithParam<image_case> {
  protected:
    void SetUp() override {
        std::string name = GetParam().name;
        dir_ = fs::temp_directory_path() /
               ("vantrel-wine-image-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        for (const char* side : {"linux", "windows"}) {
            const fs::path folder = dir_ / side;
            fs::create_directories(folder);
            // Raw images with every byte value (LF and CR among them: a text-mode write would
            // change them), an existing container to pack over, and a file that is no container.
            test::write_file(folder / "a.raw", test::every_byte_image(3000));
            test::write_file(folder / "b.raw", test::random_text(700, 5));
            test::write_file(folder / "old.bin", std::string(100, 'x'));
            test::write_file(folder / "text.txt", "not a container\n");
        }
    }
    void TearDown() override {
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    struct streams {
        int code = -1;
        std::string out;
        std::string err;
    };
    // Runs the program in the side's folder; its exit code, its stdout and its stderr, each read
    // alone (the order in which the two reach one file depends on each C runtime's buffers).
    streams run(const std::vector<std::string>& program, const std::string& side) {
        std::vector<std::string> args = {"-c", "cd " + side + " && exec \"$0\" \"$@\" 2>../" +
                                                   side + ".err"};
        args.insert(args.end(), program.begin(), program.end());
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        const fs::path out = dir_ / (side + ".out");
        test::child c("/bin/sh", args, out.string(), -1, dir_);
        streams s;
        s.code = c.wait(120s);
        s.out = test::read_file(out.string());
        s.err = test::read_file((dir_ / (side + ".err")).string());
        return s;
    }

    fs::path dir_;
};

TEST_P(WineImage, AsOnLinux) {
    const image_case& c = GetParam();
    // Each side first packs the container that list and stamp read.
    for (const char* side : {"linux", "windows"}) {
        test::child pack(ORLIK_IMAGE, {"pack", "-o", "two.bin", "0x1000:a.raw", "0x8000:b.raw"},
                         (dir_ / "pack.txt").string(), -1, dir_ / side);
        ASSERT_EQ(pack.wait(30s), 0) << test::read_file((dir_ / "pack.txt").string());
    }
    const streams on_linux = run({ORLIK_IMAGE}, "linux");
    const streams on_windows = run({WINE, ORLIK_IMAGE_EXE}, "windows");
    EXPECT_EQ(on_linux.code, c.code) << on_linux.out << on_linux.err;
    EXPECT_EQ(on_windows.code, c.code) << on_windows.out << on_windows.err;
    EXPECT_FALSE(on_linux.out.empty() && on_linux.err.empty());
    EXPECT_EQ(on_windows.out, windows_line_ends(on_linux.out));
    EXPECT_EQ(on_windows.err, windows_line_ends(on_linux.err));
    if (*c.output != '\0') {
        const std::string linux_file = test::read_file((dir_ / "linux" / c.output).string());
        EXPECT_FALSE(linux_file.empty());
        EXPECT_EQ(test::read_file((dir_ / "windows" / c.output).string()), linux_file)
            << c.output << " differs";
        EXPECT_FALSE(fs::exists(dir_ / "windows" / (std::string(c.output) + ".part")));
    }
}

const image_case image_cases[] = {
    {"list", {"list", "two.bin"}, 0, ""},
    {"list_not_a_container", {"list", "text.txt"}, 1, ""},
    {"list_missing", {"list", "missing.bin"}, 1, ""},
    {"pack_new", {"pack", "-o", "new.bin", "0x1C0000:a.raw", "0x1E0000:b.raw"}, 0, "new.bin"},
    // The output replaces an existing file, which a plain rename refuses on Windows.
    {"pack_over_existing", {"pack", "-o", "old.bin", "0:b.raw", "0x10000:a.raw"}, 0, "old.bin"},
    {"pack_overlap", {"pack", "-o", "x.bin", "0:a.raw", "256:b.raw"}, 1, ""},
    {"pack_bad_offset", {"pack", "-o", "x.bin", "0x10zz:a.raw"}, 2, ""},
    {"stamp",
     {"stamp", "two.bin", "--serial-at", "0x8010", "--serial-format", "u32be", "--serial-start",
      "7"},
     0,
     ""},
    {"stamp_outside",
     {"stamp", "two.bin", "--serial-at", "0x2000", "--serial-format", "u16le", "--serial-start",
      "7"},
     2,
     ""},
    {"version", {"--version"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Commands, WineImage, ::testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
