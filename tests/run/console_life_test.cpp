// What a person at the console sees at the edges of a scripted run: every key wait says so, the
// last line is ended on every way out (the shell's prompt starts a line of its own), a run
// without options gets a line of usage, and the verdict is coloured as --color and NO_COLOR say.
#include "ports/hints.h"
#include "processes.h"
#include "run/main_sequence.h"
#include "scripted_board.h"
#include "scripted_link.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test::scripted_board;
using test::scripted_link;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of a run in a folder of their own: a loader of two blocks, a raw image of three
// packets.
class ScriptedRun {
  public:
    ScriptedRun() {
        test::write_file(dir_ / "loader.com", test::random_text(200, 1));
        test::write_file(dir_ / "image.raw", test::random_text(300, 2));
    }

    // vantrel -c /dev/scripted -p loader.com -d image.raw, then the extra words; with no
    // words at all, vantrel alone.
    int run(scripted_link& link, std::vector<std::string> extra, bool bare = false) {
        std::vector<std::string> words = {"vantrel"};
        if (!bare) {
            words.insert(words.end(), {"-c", "/dev/scripted", "-p", (dir_ / "loader.com").string(),
                                       "-d", (dir_ / "image.raw").string()});
        }
        words.insert(words.end(), extra.begin(), extra.end());
        return test::run_words(words, link);
    }

  private:
    test::temp_folder folder_{"life"};
    const fs::path& dir_ = folder_.path();
};

// --- Every way out ------------------------------------------------------------------------

enum class board_kind { none, silent, talks_without_prompt, interrupts, programmed, fails_setup };

struct way_out_case {
    const char* name;
    board_kind board;
    std::vector<std::string> words;
    bool bare; // vantrel with no options at all
    int code;
    std::string tail; // how the console ends
    int key_waits;
};

void PrintTo(const way_out_case& c, std::ostream* os) {
    *os << c.name;
}

class WayOut : public ::testing::TestWithParam<way_out_case> {};

// The console ends with a line end, after a key wait's prompt too; each key wait comes after
// its "Press any key..." (or the historical "press any key..." of a busy port).
TEST_P(WayOut, EndsItsLastLineAndSaysEachKeyWait) {
    const way_out_case& c = GetParam();
    ScriptedRun files;
    scripted_link link;
    switch (c.board) {
    case board_kind::none:
    case board_kind::silent:
        break;
    case board_kind::talks_without_prompt:
        link.replies.push_back(test::answer_text("Orlik boot"));
        break;
    case board_kind::interrupts:
        link.replies.push_back(test::reply{}.interrupt(SIGINT));
        break;
    case board_kind::programmed: {
        scripted_board board({3});
        board.load(link, "", 0, true);
        break;
    }
    case board_kind::fails_setup:
        link.fail_get_state = true;
        link.error_number = 5;
        break;
    }
    EXPECT_EQ(files.run(link, c.words, c.bare), c.code) << link.console;
    EXPECT_TRUE(ends_with(link.console, c.tail)) << link.console;
    EXPECT_EQ(link.key_waits, c.key_waits);
    EXPECT_EQ(test::count_of(link.console, "ress any key..."), c.key_waits) << link.console;
}

const std::string usage = "Usage: vantrel -c PORT -p LOADER -d DATA [-o OFFSET] [-b SPEED]; "
                          "vantrel --help lists the options.\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, WayOut,
    ::testing::Values(
        way_out_case{"NoOptions",
                     board_kind::none,
                     {},
                     true,
                     2,
                     "Error opening file: (null) process aborted\nNo loader (-p) was named.\n" +
                         usage,
                     0},
        way_out_case{"Help", board_kind::none, {"--help"}, true, 0, "The version\n", 0},
        way_out_case{
            "BadSpeed", board_kind::none, {"-b", "9600"}, false, 2, "\nerror baud rate.\n\n", 0},
        way_out_case{"PortNotConfigured",
                     board_kind::fails_setup,
                     {},
                     false,
                     1,
                     "Error configuring serial port: 2\n\nPress any key...\n",
                     1},
        way_out_case{"NoBoard",
                     board_kind::silent,
                     {},
                     false,
                     1,
                     std::string("Timeout waiting for target reset string. Please try again\n") +
                         ports::no_prompt_hint + "\nPress any key...\n",
                     1},
        way_out_case{"MonitorWithoutPrompt",
                     board_kind::talks_without_prompt,
                     {"-t", "1"},
                     false,
                     1,
                     "check the A23 jumper, the power, the cable and the port.\n\nPress any "
                     "key...\n",
                     1},
        way_out_case{"InterruptedAtThePrompt",
                     board_kind::interrupts,
                     {},
                     false,
                     130,
                     "\nInterrupted.\n",
                     0},
        way_out_case{
            "Programmed", board_kind::programmed, {}, false, 0, "\nPress any key...\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With any option the refusal of a missing loader stands alone: the usage line is for a run
// given nothing at all.
TEST(UsageLine, OnlyWithoutOptions) {
    ScriptedRun files;
    scripted_link link;
    EXPECT_EQ(test::run_words({"vantrel", "-c", "3"}, link), 2);
    EXPECT_EQ(link.console, "Error opening file: (null) process aborted\nNo loader (-p) was "
                            "named.\n");
}

// --- The colour of the verdict -------------------------------------------------------------

struct verdict_case {
    const char* name;
    bool programmed; // the loader takes the image; otherwise it declines
    std::vector<std::string> words;
    bool terminal;
    const char* no_color; // the NO_COLOR variable, or null for none
    const char* colour;   // the verdict's SGR sequence, or null for none
};

void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << c.name;
}

class VerdictColour : public ::testing::TestWithParam<verdict_case> {};

// The sequences wrap the verdict's line; without them the console is byte for byte that of the
// same run with --color=never.
TEST_P(VerdictColour, WrapsTheLineOrNone) {
    const verdict_case& c = GetParam();
    const auto script = [&](scripted_link& link) {
        scripted_board board({3});
        if (!c.programmed) {
            board.steps[board.index_of("g")].second = test::answer({serial::NAK});
        }
        board.load(link, "", 0, true);
    };
    ScriptedRun files;
    scripted_link plain;
    plain.terminal = c.terminal;
    script(plain);
    const int code = files.run(plain, {"--color=never"});
    scripted_link link;
    link.terminal = c.terminal;
    if (c.no_color != nullptr) {
        link.environment_values.emplace_back("NO_COLOR", c.no_color);
    }
    script(link);
    EXPECT_EQ(files.run(link, c.words), code);
    const std::string verdict =
        c.programmed ? "Flash programmed: " : "Flash NOT programmed completely: ";
    if (c.colour == nullptr) {
        EXPECT_EQ(link.console.find("\x1b[3"), std::string::npos) << link.console;
        EXPECT_EQ(link.console, plain.console);
        return;
    }
    const std::size_t at = link.console.find(std::string("\n") + c.colour + verdict);
    ASSERT_NE(at, std::string::npos) << link.console;
    const std::size_t end = link.console.find('\n', at + 1);
    EXPECT_EQ(link.console.substr(end - 4, 5), "\x1b[0m\n") << "the colour ends before the line";
    std::string stripped = link.console;
    for (const std::string& sequence : {std::string(c.colour), std::string("\x1b[0m")}) {
        for (std::size_t k = stripped.find(sequence); k != std::string::npos;
             k = stripped.find(sequence)) {
            stripped.erase(k, sequence.size());
        }
    }
    EXPECT_EQ(stripped, plain.console);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, VerdictColour,
    ::testing::Values(
        verdict_case{"ProgrammedOnATerminal", true, {}, true, nullptr, "\x1b[32m"},
        verdict_case{"DeclinedOnATerminal", false, {}, true, nullptr, "\x1b[31m"},
        verdict_case{"EmptyNoColorIsUnset", true, {}, true, "", "\x1b[32m"},
        verdict_case{"NoColorOnATerminal", true, {}, true, "1", nullptr},
        verdict_case{"NeverOnATerminal", true, {"--color=never"}, true, nullptr, nullptr},
        verdict_case{"AutoIntoAPipe", true, {}, false, nullptr, nullptr},
        verdict_case{"AlwaysIntoAPipe", true, {"--color", "always"}, false, "1", "\x1b[32m"},
        verdict_case{
            "DeclinedAlwaysIntoAPipe", false, {"--color=always"}, false, nullptr, "\x1b[31m"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
