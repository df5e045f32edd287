// The table of endings: its rows tell the ways a run ends apart, their texts name only fields
// that exist, and a scripted run that ends each representative way shows the row's console line,
// gives the row's failure in its run record and its final event, and exits with the row's code.
#include "processes.h"
#include "record/run_record.h"
#include "run/endings.h"
#include "scripted_board.h"
#include "scripted_link.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using run::ending_facts;
using run::ending_row;
using run::run_ending;
using test::scripted_board;
using test::scripted_link;

// Facts whose every field is told apart from the others and from the texts around them.
ending_facts all_facts() {
    ending_facts facts;
    facts.port = "PORT";
    facts.error = "ERROR";
    facts.code = 71;
    facts.fd = 72;
    facts.path = "PATH";
    facts.reason = "REASON";
    facts.signal = 15;
    return facts;
}

// --- The table ----------------------------------------------------------------------------

// No two rows could be mistaken for one another: each differs from every other row in its
// console line, its failure, its exit code or the tone of its line. Their names differ too.
TEST(EndingTable, EveryRowIsItsOwn) {
    std::set<std::tuple<std::string, std::string, int, int>> seen;
    std::set<std::string> names;
    for (const ending_row& row : run::ending_table()) {
        const auto key = std::make_tuple(std::string(row.console ? row.console : "-"),
                                         std::string(row.failure ? row.failure : "-"),
                                         row.exit_code, static_cast<int>(row.tone));
        EXPECT_TRUE(seen.insert(key).second) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(&run::row_of(row.ending), &row) << row.name;
    }
}

// Every brace in a row names a field: filled with all the facts, no brace is left; every console
// line is a whole line.
TEST(EndingTable, TextsNameOnlyFieldsAndConsoleLinesEnd) {
    for (const ending_row& row : run::ending_table()) {
        for (const char* text : {row.console, row.failure}) {
            if (text != nullptr) {
                const std::string filled = run::fill(text, all_facts());
                EXPECT_EQ(filled.find_first_of("{}"), std::string::npos)
                    << row.name << ": " << filled;
            }
        }
        if (row.console != nullptr) {
            EXPECT_EQ(std::string(row.console).back(), '\n') << row.name;
        }
    }
}

// A programmed board is the only success that has a record; a run that ends with a record and
// is no success says why in it.
TEST(EndingTable, FailureTextsGoWithTheExitCodes) {
    for (const ending_row& row : run::ending_table()) {
        const int code = run::exit_code_of(row, all_facts(), 99);
        if (code == run::exit_success) {
            EXPECT_EQ(row.failure, nullptr) << row.name;
        }
        if (row.failure == nullptr && code != run::exit_success) {
            // Only the endings before the record (the command line, the events descriptor).
            EXPECT_EQ(code, run::exit_usage) << row.name;
        }
        EXPECT_EQ(row.tone == serial::tone::good, row.ending == run_ending::programmed) << row.name;
    }
}

TEST(EndingTable, ExitCodes) {
    const ending_facts facts = all_facts();
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::interrupted_at_prompt), facts), 128 + 15);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::port_gone_at_close), facts, 3), 3);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::port_gone_at_close), facts, 0), 0);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::data_file_changed), facts),
              run::exit_incomplete);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::unrecorded), facts), run::exit_unrecorded);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::port_gone_at_prompt), facts),
              run::exit_no_board);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::port_gone), facts), run::exit_incomplete);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::power_on_failed), facts),
              run::exit_no_board);
    EXPECT_EQ(run::exit_code_of(run::row_of(run_ending::power_off_failed), facts), 5);
}

// The one ending that nothing in the main flow produces yet keeps its texts.
TEST(EndingTable, DataFileChangedWhileSent) {
    const ending_row& row = run::row_of(run_ending::data_file_changed);
    EXPECT_STREQ(row.console, "\nError: the data file changed while it was sent\n");
    EXPECT_STREQ(row.failure, "the data file changed while it was sent");
    EXPECT_EQ(row.tone, serial::tone::failure);
}

struct fill_case {
    const char* name;
    const char* text;
    std::string filled;
};

void PrintTo(const fill_case& c, std::ostream* os) {
    *os << c.name;
}

class Fill : public ::testing::TestWithParam<fill_case> {};

TEST_P(Fill, ReplacesEachFieldOnce) {
    ending_facts facts = all_facts();
    facts.port = "{path}"; // a value is never read for fields
    EXPECT_EQ(run::fill(GetParam().text, facts), GetParam().filled);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Fill,
    ::testing::Values(fill_case{"Plain", "no fields\n", "no fields\n"},
                      fill_case{"Every", "{port}{error}{code}{fd}{path}{reason}{signal}",
                                "{path}ERROR7172PATHREASON15"},
                      fill_case{"ValueNotReRead", "Busy {port}.", "Busy {path}."},
                      fill_case{"UnknownField", "a {nothing} b {fd}", "a {nothing} b 72"},
                      fill_case{"OpenBrace", "a { b {code", "a { b {code"},
                      fill_case{"BraceInside", "{{fd}}", "{72}"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Scripted runs: the console, the final event and the exit code come from one row -------

enum class board_kind {
    silent,
    talks_without_prompt,
    fails_setup,
    interrupted_at_prompt,
    no_download_address,
    interrupted_at_dls,
    declines,
    interrupted_in_image,
    programmed,
};

struct ending_case {
    const char* name;
    board_kind board;
    std::vector<std::string> words; // besides -c, -p, -d and --events
    run_ending ending;
    ending_facts facts;
    const char* summary_failure; // the closing line's failure, or null for no closing line
};

void PrintTo(const ending_case& c, std::ostream* os) {
    *os << c.name;
}

void script(board_kind kind, scripted_link& link) {
    scripted_board board({3});
    switch (kind) {
    case board_kind::silent:
        return;
    case board_kind::talks_without_prompt:
        link.replies.push_back(test::answer_text("Orlik boot"));
        return;
    case board_kind::fails_setup:
        link.fail_get_state = true;
        link.error_number = 5;
        return;
    case board_kind::interrupted_at_prompt:
        link.replies.push_back(test::reply{}.interrupt(SIGINT));
        return;
    case board_kind::no_download_address:
        board.steps[board.index_of("dls")].second = test::answer_text("Segment: zz\r\n:");
        board.load(link, "", 0, true);
        return;
    case board_kind::interrupted_at_dls:
        board.load(link, "dls", SIGTERM, false);
        return;
    case board_kind::declines:
        board.steps[board.index_of("g")].second = test::answer({serial::NAK});
        board.load(link, "", 0, true);
        return;
    case board_kind::interrupted_in_image:
        board.load(link, "packet1.2", SIGINT, true);
        return;
    case board_kind::programmed:
        board.load(link, "", 0, true);
        return;
    }
}

// A pipe whose write end the run is given with --events; the lines are read once the run ends.
class events_pipe {
  public:
    events_pipe() {
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
        }
        // The run's lines fit the pipe at once: nothing has to read while it goes.
    }
    ~events_pipe() {
        close(ends_[0]);
        close(ends_[1]);
    }
    events_pipe(const events_pipe&) = delete;
    events_pipe& operator=(const events_pipe&) = delete;

    int write_end() const { return ends_[1]; }
    // The last line the run wrote.
    std::string last_line() {
        close(ends_[1]);
        ends_[1] = -1;
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t start = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
        return start == std::string::npos ? all : all.substr(start + 1);
    }

  private:
    int ends_[2] = {-1, -1};
};

class Ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(Ending, ConsoleFailureAndExitCodeComeFromOneRow) {
    const ending_case& c = GetParam();
    test::temp_folder folder{"endings"};
    test::write_file(folder.path() / "loader.com", test::random_text(200, 1));
    test::write_file(folder.path() / "image.raw", test::random_text(300, 2));
    scripted_link link;
    script(c.board, link);
    events_pipe events;
    std::vector<std::string> words = {"vantrel",
                                      "-c",
                                      "/dev/scripted",
                                      "-p",
                                      (folder.path() / "loader.com").string(),
                                      "-d",
                                      (folder.path() / "image.raw").string(),
                                      "--events",
                                      std::to_string(events.write_end())};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // The run record too, where the case does not try a log of its own.
    const fs::path log = folder.path() / "runs.jsonl";
    const bool own_log = std::find(c.words.begin(), c.words.end(), "--log") != c.words.end();
    if (!own_log) {
        words.insert(words.end(), {"--log", log.string()});
    }
    const int code = test::run_words(words, link);

    const ending_row& row = run::row_of(c.ending);
    EXPECT_EQ(code, run::exit_code_of(row, c.facts));
    if (row.console != nullptr) {
        EXPECT_NE(link.console.find(run::fill(row.console, c.facts)), std::string::npos)
            << link.console;
    }
    const std::string failure = row.failure ? run::fill(row.failure, c.facts) : std::string();
    if (!own_log) {
        const std::string line = test::read_file(log);
        EXPECT_NE(line.find(",\"failure\":" +
                            (row.failure ? record::json_string(failure) : std::string("null")) +
                            ",\"exit_code\":" + std::to_string(code) + "}\n"),
                  std::string::npos)
            << line;
    }
    const std::string last = events.last_line();
    EXPECT_NE(last.find("\"exit_code\":" + std::to_string(code) + ","), std::string::npos) << last;
    if (row.failure != nullptr) {
        EXPECT_NE(last.find("\"reason\":" + record::json_string(failure) + ","), std::string::npos)
            << last;
        if (c.summary_failure != nullptr) {
            EXPECT_EQ(failure, c.summary_failure);
            EXPECT_NE(link.console.find("Flash NOT programmed completely: " + failure + " ("),
                      std::string::npos)
                << link.console;
        }
    } else {
        EXPECT_EQ(last.find("\"reason\""), std::string::npos) << last;
    }
}

ending_facts with_code(int code) {
    ending_facts facts;
    facts.code = code;
    return facts;
}

ending_facts with_signal(int signal) {
    ending_facts facts;
    facts.signal = signal;
    return facts;
}

ending_facts with_reason(const char* reason) {
    ending_facts facts;
    facts.reason = reason;
    return facts;
}

ending_facts with_path_and_error(const char* path, const char* error) {
    ending_facts facts;
    facts.path = path;
    facts.error = error;
    return facts;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Ending,
    ::testing::Values(
        ending_case{"PortUnconfigured",
                    board_kind::fails_setup,
                    {},
                    run_ending::port_unconfigured,
                    with_code(2),
                    nullptr},
        ending_case{"NoPrompt", board_kind::silent, {}, run_ending::no_prompt, {}, nullptr},
        ending_case{"PromptSilenceLimit",
                    board_kind::talks_without_prompt,
                    {"-t", "1"},
                    run_ending::prompt_silence_limit,
                    {},
                    nullptr},
        ending_case{"InterruptedAtPrompt",
                    board_kind::interrupted_at_prompt,
                    {},
                    run_ending::interrupted_at_prompt,
                    with_signal(SIGINT),
                    nullptr},
        ending_case{"NoDownloadAddress",
                    board_kind::no_download_address,
                    {},
                    run_ending::no_download_address,
                    {},
                    "no download address from the monitor"},
        ending_case{"InterruptedUntouched",
                    board_kind::interrupted_at_dls,
                    {},
                    run_ending::interrupted_untouched,
                    with_signal(SIGTERM),
                    nullptr},
        ending_case{"FlashIncomplete",
                    board_kind::declines,
                    {},
                    run_ending::flash_incomplete,
                    with_reason("the loader declined"),
                    "the loader declined"},
        ending_case{"InterruptedIncomplete",
                    board_kind::interrupted_in_image,
                    {},
                    run_ending::interrupted_incomplete,
                    with_signal(SIGINT),
                    nullptr},
        ending_case{"Programmed", board_kind::programmed, {}, run_ending::programmed, {}, nullptr},
        ending_case{
            "LogUnopened",
            board_kind::programmed,
            {"--log", "/nonexistent-folder/runs.jsonl"},
            run_ending::log_unopened,
            with_path_and_error("/nonexistent-folder/runs.jsonl", "No such file or directory"),
            nullptr},
        ending_case{"Unrecorded",
                    board_kind::programmed,
                    {"--log", "/dev/full"},
                    run_ending::unrecorded,
                    with_path_and_error("/dev/full", "No space left on device"),
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// An events descriptor that is not open ends the run before it has a record or a stream: the
// row's console line and its exit code.
TEST(EndingBeforeTheRecord, EventsDescriptorNotOpen) {
    scripted_link link;
    ending_facts facts;
    facts.fd = 987;
    const int code = test::run_words(
        {"vantrel", "-c", "/dev/scripted", "-p", "l.com", "-d", "d.raw", "--events", "987"}, link);
    const ending_row& row = run::row_of(run_ending::events_unopened);
    EXPECT_EQ(code, run::exit_code_of(row, facts));
    EXPECT_EQ(link.console, run::fill(row.console, facts));
}

} // namespace
