#include "container/container_name.h"
#include "platform/file.h"

#include <gtest/gtest.h>

namespace {

struct name_case {
    const char* path;
    bool container;
};

// The ending counts from the first '.' of the file's own name, in any case; folders' names,
// dotted or not, never decide.
TEST(ContainerName, EndingFromTheFirstDotOfTheFileName) {
    for (const auto& c : {
             name_case{"BIOS.BIN", true},
             name_case{"bios.bin", true},
             name_case{"x.Bin", true},
             name_case{"bios.bin.old", false},
             name_case{"bios", false},
             name_case{"bios.binx", false},
             name_case{"bios.bi", false},
             name_case{".bin", true},
             name_case{"/tmp/a/bios.bin", true},
             name_case{"./bios.bin", true},
             name_case{"../fw-1.2/bios.bin", true},
             name_case{"/home/me/my.project/bios.bin", true},
             name_case{"dir.v2/BIOS.BIN", true},
             name_case{"dir.bin/bios", false},
             name_case{"dir.bin/bios.raw", false},
             name_case{"fw.bin/", false},
         }) {
        EXPECT_EQ(container::is_container_name(c.path), c.container) << c.path;
    }
}

// Windows paths end a component at '\' and at a drive's ':'; elsewhere those are ordinary
// characters of a name, and the first '.' may then come earlier.
TEST(ContainerName, WindowsSeparators) {
    struct separator_case {
        const char* path;
        bool on_windows;
        bool elsewhere;
    };
    const bool windows = platform::is_path_separator('\\');
    for (const auto& c : {
             separator_case{"C:\\fw-1.2\\bios.bin", true, false},
             separator_case{"..\\my.project\\bios.bin", true, false},
             separator_case{"C:bios.bin", true, true},
             separator_case{"fw.v2\\bios", false, false},
             separator_case{"a.bin\\bios.raw", false, false},
             separator_case{"D:x.raw\\b.bin", true, false},
         }) {
        EXPECT_EQ(container::is_container_name(c.path), windows ? c.on_windows : c.elsewhere)
            << c.path;
    }
}

TEST(ContainerName, FileNameOfAPath) {
    EXPECT_STREQ(platform::file_name_of("loadbios.com"), "loadbios.com");
    EXPECT_STREQ(platform::file_name_of("some/deep/dir/loadbios.com"), "loadbios.com");
    EXPECT_STREQ(platform::file_name_of("/loadbios.com"), "loadbios.com");
    EXPECT_STREQ(platform::file_name_of("dir/"), "");
}

} // namespace
