// The gang's parts without processes: its command line, a board followed through a scripted
// events stream, and the rows it shows.
#include "board.h"
#include "display.h"
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using gang::board;
using gang::board_outcome;
using gang::gang_options;
using gang::parse_outcome;

parse_outcome parse(std::vector<std::string> words, gang_options& options, std::string& error) {
    // Prepends the program name, because parse_command_line reads argv the usual way: argc counts
    // it and the real words begin at index 1.
    words.insert(words.begin(), "orlik-gang");
    // Taking `words` by value lets the argv entries point into this function's own strings, which
    // live until the call returns.
    std::vector<char*> argv;
    for (auto& word : words) {
        // `data()` on a non-const string gives the writable `char*` that argv needs. The pointers
        // stay valid because `words` is not resized after this loop.
        argv.push_back(word.data());
    }
    // A null pointer ends argv. It is not counted in argc, which is `words.size()`.
    argv.push_back(nullptr);
    // `--help` and `--version` print to standard output. Capturing it keeps that text out of the
    // test log.
    testing::internal::CaptureStdout();
    const parse_outcome result =
        gang::parse_command_line(static_cast<int>(words.size()), argv.data(), options, error);
    // The captured text is read only to end the capture. The tests check the outcome and the
    // error, not what was printed.
    testing::internal::GetCapturedStdout();
    return result;
}

// The refusal of a port that names none, as vantrel -c words it, without the option.
std::string no_port(const std::string& quoted) {
    // The caller passes the name already quoted, and escaped where the parser would escape it, so
    // the message here only adds the fixed explanation.
    return quoted + " names no port: give a number n from 1 or COMn (the n-th serial port), "
                    "\\\\.\\COMn, or a device path that begins with /, ./ or ../";
}

// One accepted command line and every option field it should produce. `words` are the arguments
// after the program name. A field left empty, false or 0 means the option was not given.
struct good_line {
    std::vector<std::string> words;
    // The options passed on to each vantrel run, in their separated form: a letter or long name,
    // then its value as its own word.
    std::vector<std::string> vantrel_args;
    std::vector<std::string> ports;
    bool all = false;
    int retries = 0;
    std::string console_dir, vantrel, ports_root;
};

// Each case must parse to `go_on` and fill exactly the expected fields. For example, "-pl.com"
// becomes "-p", "l.com"; "--log=r.json" becomes "--log", "r.json"; and a port "10" becomes "COM10"
// while "com5" is kept as written.
TEST(GangOptions, GoodCommandLines) {
    const std::vector<good_line> cases = {
        {{"-p", "l.com", "-d", "d.bin", "/dev/ttyUSB0"},
         {"-p", "l.com", "-d", "d.bin"},
         {"/dev/ttyUSB0"},
         false,
         0,
         "",
         "",
         ""},
        // Attached values, every vantrel letter, --log in both spellings; the order is kept.
        {{"-pl.com", "-dd.bin", "-o0x1000", "-b", "56", "-t5", "--log=r.json", "./A", "./B"},
         {"-p", "l.com", "-d", "d.bin", "-o", "0x1000", "-b", "56", "-t", "5", "--log", "r.json"},
         {"./A", "./B"},
         false,
         0,
         "",
         "",
         ""},
        {{"--log", "r.json", "./B", "./A"},
         {"--log", "r.json"},
         {"./B", "./A"},
         false,
         0,
         "",
         "",
         ""},
        {{"--retry", "2", "--console-dir", "out", "--vantrel=/x/vantrel", "./P"},
         {},
         {"./P"},
         false,
         2,
         "out",
         "/x/vantrel",
         ""},
        {{"--retry=0", "--all", "--ports-root", "/fake"}, {}, {}, true, 0, "", "", "/fake"},
        // Tags go to every run, in their order; the colour is the gang's own.
        {{"--tag", "station=3", "--color=never", "--tag=lot=A7", "./P"},
         {"--tag", "station=3", "--tag", "lot=A7"},
         {"./P"},
         false,
         0,
         "",
         "",
         ""},
        // A value that looks like an option is the option's value.
        {{"-d", "-odd-name.bin", "./P"}, {"-d", "-odd-name.bin"}, {"./P"}, false, 0, "", "", ""},
        // Each port as vantrel -c names it: a number n is COMn, ports above 9 included.
        {{"4", "COM3", "com5", "10", "/dev/x", "../b0"},
         {},
         {"COM4", "COM3", "com5", "COM10", "/dev/x", "../b0"},
         false,
         0,
         "",
         "",
         ""},
    };
    // A fresh options object for each case, so no field is carried over from the case before.
    for (const auto& c : cases) {
        gang_options o;
        std::string error;
        // Prints the words of the failing case with any failure below it.
        SCOPED_TRACE(testing::PrintToString(c.words));
        // ASSERT, so the fields of a refused line are not compared. The parser's error is streamed
        // to show why it refused.
        ASSERT_EQ(parse(c.words, o, error), parse_outcome::go_on) << error;
        EXPECT_EQ(o.vantrel_args, c.vantrel_args);
        EXPECT_EQ(o.ports, c.ports);
        EXPECT_EQ(o.all, c.all);
        EXPECT_EQ(o.retries, c.retries);
        EXPECT_EQ(o.console_dir, c.console_dir);
        EXPECT_EQ(o.vantrel, c.vantrel);
        EXPECT_EQ(o.ports_root, c.ports_root);
    }
}

// Each line must stop with an error whose text matches exactly. The ports are checked after being
// put in their `COMn` form, so "4" and "COM4" are one port named twice. The message names the
// later spelling.
TEST(GangOptions, BadCommandLinesAreErrorsWithTheirReason) {
    // Port names that carry control bytes are quoted with each such byte written as `\x` and two
    // upper-case hex digits, as the "b\x1b[2J\n" case shows.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no port named (orlik-gang --help)"},
        {{"-p", "l.com"}, "no port named (orlik-gang --help)"},
        {{"./A", "./B", "./A"}, "the port ./A is named twice"},
        {{"--all", "./A"}, "name the ports or give --all, not both"},
        {{"-c", "./A"}, "the ports are named without -c: orlik-gang [options] PORT..."},
        {{"-x", "./A"}, "unknown option -x"},
        {{"--speed", "./A"}, "unknown option --speed"},
        {{"--color", "blue", "./A"}, "--color needs auto, always or never, not blue"},
        {{"./A", "--tag"}, "option --tag needs a value"},
        {{"--help=x", "./A"}, "unknown option --help=x"},
        {{"./A", "-p"}, "option -p needs a value"},
        {{"./A", "--log"}, "option --log needs a value"},
        {{"./A", "--console-dir="}, "option --console-dir needs a value"},
        {{"--retry", "x", "./A"}, "--retry needs a number of runs, not x"},
        {{"--retry", "-1", "./A"}, "--retry needs a number of runs, not -1"},
        {{"--retry", "99999999999", "./A"}, "--retry needs a number of runs, not 99999999999"},
        // Taken before: a count past 1000, a value given after an empty one, a shortened name.
        {{"--retry", "5000", "./A"}, "--retry needs a number of runs, not 5000"},
        {{"--retry=", "3", "./A"}, "option --retry needs a value"},
        {{"--retry", "+3", "./A"}, "--retry needs a number of runs, not +3"},
        {{"--retry", " 3", "./A"}, "--retry needs a number of runs, not  3"},
        {{"--con", "out", "./A"}, "unknown option --con"},
        {{"./A", "--"}, "unknown option --"},
        // Ports that vantrel -c would refuse, and two names of one COM port.
        {{"4", "COM4"}, "the port COM4 is named twice"},
        {{"0"}, no_port("\"0\"")},
        {{"./A", "ttyZZ9"}, no_port("\"ttyZZ9\"")},
        {{"b\x1b[2J\n"}, no_port("\"b\\x1B[2J\\x0A\"")},
        {{"null"}, no_port("\"null\"") + "; did you mean /dev/null?"},
        // Options that vantrel would refuse in every run, found before any run starts.
        {{"-b", "77", "./A"}, "vantrel would refuse every run: error baud rate."},
        {{"-t", "abc", "./A"},
         "vantrel would refuse every run: vantrel: -t \"abc\" is not a whole number of seconds "
         "from 0 to 86400 (0: no limit)"},
        {{"--all", "-t", "-1"},
         "vantrel would refuse every run: vantrel: -t \"-1\" is not a whole number of seconds "
         "from 0 to 86400 (0: no limit)"},
    };
    // EXPECT rather than ASSERT, so a wrong outcome and a wrong message are both reported for the
    // same case.
    for (const auto& [words, message] : cases) {
        gang_options o;
        std::string error;
        SCOPED_TRACE(testing::PrintToString(words));
        EXPECT_EQ(parse(words, o, error), parse_outcome::stop_error);
        EXPECT_EQ(error, message);
    }
}

// `--help` wins even after "A", a word the port rules would refuse. So help and version are acted
// on before the ports are checked, and neither leaves an error.
TEST(GangOptions, HelpAndVersionStopWithSuccess) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"--version"}, {"A", "--help"}}) {
        gang_options o;
        std::string error;
        EXPECT_EQ(parse(words, o, error), parse_outcome::stop_success);
        EXPECT_TRUE(error.empty());
    }
}

// A run of a data file of two images (100 and 50 bytes) as vantrel tells it, line by line:
// what the board shows after each line and the change line it gives.
struct step {
    // One event line as the run's process prints it, fed to the board in order.
    std::string line;
    std::string shown; // the change line's text; empty: none
    bool redraw;       // the live table has something new to show
    std::string phase; // the board's phase after the line
    int percent;       // -1: none yet
    // Bytes written so far, summed over all images, not only the current one.
    std::uint64_t bytes;
};

// The percent is the bytes so far over the total from `files_checked`. Before that event there is
// no total and no percent. 60 of 150 gives 40, and 100 of 150 gives 66 because the fraction is
// truncated. The image offset 1835008 is shown as 0x1C0000. Some events change the board without
// redrawing: `start` and `erase` leave the table as it was.
TEST(GangBoard, FollowsAWholeRunThroughItsEvents) {
    const std::vector<step> steps = {
        {R"({"v":1,"t":0.000,"event":"start","tool":"vantrel 1","port":"/dev/x","baud":115200,"pid":7})",
         "", false, "starting", -1, 0},
        {R"({"v":1,"t":0.001,"event":"files_checked","images":2,"bytes":150})", "", true,
         "starting", 0, 0},
        {R"({"v":1,"t":0.002,"event":"port_open"})", "port open", true, "port open", 0, 0},
        {R"({"v":1,"t":0.003,"event":"waiting_prompt"})", "waiting for prompt", true,
         "waiting for prompt", 0, 0},
        {R"({"v":1,"t":1.000,"event":"monitor"})", "monitor", true, "monitor", 0, 0},
        {R"({"v":1,"t":1.100,"event":"loader_upload","bytes":3000})", "loader upload", true,
         "loader upload", 0, 0},
        // The table shows the loader's blocks as they go.
        {R"({"v":1,"t":1.200,"event":"loader_block","blocks":1,"total":3})", "", true,
         "loader upload", 0, 0},
        {R"({"v":1,"t":2.000,"event":"speed","baud":115200})", "speed 115200", true, "speed 115200",
         0, 0},
        {R"({"v":1,"t":2.100,"event":"loader_ready"})", "loader ready", true, "loader ready", 0, 0},
        {R"({"v":1,"t":2.200,"event":"image","image":1,"images":2,"offset":1835008,"size":100})",
         "image 1/2 at 0x1C0000, 100 bytes", true, "flashing", 0, 0},
        {R"({"v":1,"t":2.300,"event":"erase","image":1,"erases":1})", "", false, "flashing", 0, 0},
        {R"({"v":1,"t":2.400,"event":"progress","image":1,"bytes":60,"size":100})", "", true,
         "flashing", 40, 60},
        {R"({"v":1,"t":2.500,"event":"progress","image":1,"bytes":100,"size":100})", "", true,
         "flashing", 66, 100},
        {R"({"v":1,"t":2.600,"event":"end_marker","image":1,"acknowledged":true})",
         "image 1/2 confirmed", true, "flashing", 66, 100},
        {R"({"v":1,"t":2.700,"event":"image","image":2,"images":2,"offset":0,"size":50})",
         "image 2/2 at 0x0, 50 bytes", true, "flashing", 66, 100},
        {R"({"v":1,"t":2.800,"event":"progress","image":2,"bytes":50,"size":50})", "", true,
         "flashing", 100, 150},
        {R"({"v":1,"t":2.900,"event":"end_marker","image":2,"acknowledged":false})",
         "image 2/2 end marker not confirmed", true, "flashing", 100, 150},
        {R"({"v":1,"t":3.000,"event":"done","exit_code":0,"images_complete":2,"images":2,"bytes":150,"resends":4})",
         "", true, "flashing", 100, 150},
    };
    // A default board has no run yet. `begin_run` below starts the first one.
    board b;
    b.label = "ttyUSB0";
    // The first run starts at time 0 and is counted, which is what `runs == 1` checks.
    gang::begin_run(b, 0);
    EXPECT_EQ(b.runs, 1);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        // Every event here is applied at time 1.0. The times inside the lines are not what the
        // board is checked against.
        const gang::event_effect effect = gang::apply_event(b, s.line, 1.0);
        EXPECT_EQ(effect.shown, s.shown);
        EXPECT_EQ(effect.table_changed, s.redraw);
        EXPECT_EQ(b.phase, s.phase);
        EXPECT_EQ(b.percent().value_or(-1), s.percent);
        EXPECT_EQ(b.bytes(), s.bytes);
    }
    // These flags record what the run got as far as: the prompt wait, the open port, a started
    // image, and a final event.
    EXPECT_TRUE(b.waiting);
    EXPECT_TRUE(b.port_opened);
    EXPECT_TRUE(b.image_started);
    EXPECT_TRUE(b.final_event);
    // The exit code and the resend count come from the `done` event, before the process itself has
    // ended.
    EXPECT_EQ(b.exit_code, 0);
    EXPECT_EQ(b.resends, 4U);
    // The `done` event alone does not finish the board. Only `end_run`, with the process's own
    // exit, sets the result.
    EXPECT_EQ(b.result, board_outcome::running); // until the process has ended
    // Exit code 0, no signal, ended at 9.0 s.
    gang::end_run(b, 0, 0, 9.0);
    EXPECT_EQ(b.result, board_outcome::done);
    EXPECT_EQ(b.phase, "done");
}

// How a run ends: the final event and the process's own end together.
TEST(GangBoard, EndsAsTheFinalEventAndTheProcessSay) {
    // `final_line` and the process's exit code and signal go in. The board's result, exit code and
    // reason come out.
    struct end_case {
        const char* final_line; // nullptr: the run said nothing
        int exit_code, signal_number;
        board_outcome result;
        int code;
        std::string reason;
    };
    // Without a final event, a signal gives 128 plus its number as the exit code: 9 gives 137 and
    // 15 gives 143. With a final event, its `exit_code` is kept (130 in the Ctrl-C case). Signals
    // 2 and 15 make the run stopped, but signal 9 makes it failed. An exit of 0 with no final
    // event is still a failure.
    const std::vector<end_case> cases = {
        {R"({"v":1,"t":5,"event":"done","exit_code":0,"images_complete":3,"images":3,"bytes":9,"resends":0})",
         0, 0, board_outcome::done, 0, ""},
        {R"({"v":1,"t":5,"event":"failed","exit_code":3,"reason":"the loader declined","images_complete":0,"images":3,"bytes":0,"resends":0})",
         3, 0, board_outcome::failed, 3, "the loader declined"},
        {nullptr, 0, 0, board_outcome::failed, 0, "vantrel ended without saying how (exit code 0)"},
        {nullptr, 127, 0, board_outcome::failed, 127,
         "vantrel ended without saying how (exit code 127)"},
        {nullptr, 0, 9, board_outcome::failed, 137, "vantrel ended by signal 9"},
        // A run that Ctrl-C stopped says so, then ends by the signal: it was stopped, not failed.
        {R"({"v":1,"t":5,"event":"failed","exit_code":130,"reason":"interrupted by signal 2","images_complete":0,"images":3,"bytes":0,"resends":0})",
         0, 2, board_outcome::stopped, 130, "interrupted by signal 2"},
        // SIGTERM before the run could say anything: stopped too.
        {nullptr, 0, 15, board_outcome::stopped, 143, "vantrel ended by signal 15"},
        // Programmed, but the run record could not be written.
        {R"j({"v":1,"t":5,"event":"failed","exit_code":4,"reason":"programmed, but the run record was not written (No space left on device)","images_complete":3,"images":3,"bytes":9,"resends":0})j",
         4, 0, board_outcome::unrecorded, 4,
         "programmed, but the run record was not written (No space left on device)"},
    };
    // A fresh board for each case, started at 1.0 s, so no case sees another's events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        board b;
        gang::begin_run(b, 1.0);
        // With no final line, only the process's exit code and signal decide the result.
        if (c.final_line != nullptr) {
            gang::apply_event(b, c.final_line, 2.0);
        }
        gang::end_run(b, c.exit_code, c.signal_number, 4.0);
        EXPECT_EQ(b.result, c.result);
        EXPECT_EQ(b.exit_code, c.code);
        EXPECT_EQ(b.reason, c.reason);
        // The phase follows the result: "done", "done, no record", "stopped" or "failed".
        EXPECT_EQ(b.phase, c.result == board_outcome::done         ? "done"
                           : c.result == board_outcome::unrecorded ? "done, no record"
                           : c.result == board_outcome::stopped    ? "stopped"
                                                                   : "failed");
    }
}

// Every line below is passed over: version 2, no version, an `event` that is not a string, no
// `event`, unclosed JSON, an array, an empty line, plain text, and an event name not known. None
// of them gives a change line, a redraw, a new phase or a final event.
TEST(GangBoard, PassesOverLinesThatAreNotEventsOfItsVersion) {
    board b;
    gang::begin_run(b, 0);
    // One real event first, so the board has a phase other than its start to compare against.
    gang::apply_event(b, R"({"v":1,"t":0,"event":"port_open"})", 0);
    // A copy taken before the ignored lines, to compare the phase with afterwards.
    const board before = b;
    for (const char* line :
         {R"({"v":2,"t":0,"event":"monitor"})", R"({"t":0,"event":"monitor"})",
          R"({"v":1,"t":0,"event":7})", R"({"v":1,"t":0})", R"({"v":1,"t":0,"event":"monitor")",
          R"([1,2])", "", "monitor", R"({"v":1,"t":0,"event":"something_new","x":1})"}) {
        SCOPED_TRACE(line);
        const gang::event_effect effect = gang::apply_event(b, line, 1.0);
        EXPECT_EQ(effect.shown, "");
        EXPECT_FALSE(effect.table_changed);
        EXPECT_EQ(b.phase, before.phase);
        EXPECT_FALSE(b.final_event);
    }
}

// A second `begin_run` clears what the failed run left behind: its result, final event, prompt
// wait, reason and resends. It keeps counting runs, so `runs` becomes 2.
TEST(GangBoard, ANewRunForgetsTheRunBefore) {
    board b;
    gang::begin_run(b, 0);
    gang::apply_event(b, R"({"v":1,"t":0,"event":"files_checked","images":1,"bytes":10})", 0);
    gang::apply_event(b, R"({"v":1,"t":0,"event":"waiting_prompt"})", 0);
    gang::apply_event(
        b,
        R"({"v":1,"t":9,"event":"failed","exit_code":1,"reason":"no prompt from the monitor","images_complete":0,"images":1,"bytes":0,"resends":2})",
        0);
    // Exit code 1, no signal: the failed first run ends at 9.0 s.
    gang::end_run(b, 1, 0, 9.0);
    gang::begin_run(b, 10.0);
    EXPECT_EQ(b.runs, 2);
    EXPECT_EQ(b.result, board_outcome::running);
    EXPECT_FALSE(b.final_event);
    EXPECT_FALSE(b.waiting);
    EXPECT_TRUE(b.reason.empty());
    EXPECT_EQ(b.resends, 0U);
    EXPECT_EQ(b.phase, "starting");
}

// A board halfway through its second of three images. The run began at 10 s, the image at 11 s,
// and 1024 of the 2048 total bytes were written by 12 s, so its row shows 50% (1024/2048).
board shown_board() {
    board b;
    b.label = "ttyUSB0";
    gang::begin_run(b, 10.0);
    gang::apply_event(b, R"({"v":1,"t":0,"event":"files_checked","images":3,"bytes":2048})", 10);
    gang::apply_event(
        b, R"({"v":1,"t":0,"event":"image","image":2,"images":3,"offset":0,"size":2048})", 11.0);
    gang::apply_event(b, R"({"v":1,"t":0,"event":"progress","image":2,"bytes":1024,"size":2048})",
                      12.0);
    return b;
}

// Splits a row at runs of blanks: its columns.
std::vector<std::string> columns(const std::string& row) {
    std::vector<std::string> out;
    std::string word;
    // The blank added at the end flushes the last word with no special case after the loop. Empty
    // runs between blanks are dropped, so an empty cell leaves no column.
    for (char c : row + " ") {
        if (c == ' ') {
            if (!word.empty()) {
                out.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// A running board's RESULT cell is empty and drops out of `columns`, so the row has six columns
// against the header's seven.
TEST(GangDisplay, RowsLineUpWithTheHeader) {
    const board b = shown_board();
    const std::string header = gang::table_header();
    const std::string row = gang::table_row(b, 13.0);
    EXPECT_EQ(columns(header),
              (std::vector<std::string>{"PORT", "PHASE", "IMAGE", "%", "KiB/s", "TIME", "RESULT"}));
    // 1024 bytes in the 2 s since the image began; the run began 3 s ago.
    EXPECT_EQ(columns(row),
              (std::vector<std::string>{"ttyUSB0", "flashing", "2/3", "50%", "0.5", "3.0s"}));
    // The row stops where the RESULT column would begin, so it is not padded with blanks past the
    // TIME column.
    EXPECT_EQ(row.size(), header.size() - std::string("RESULT").size());
    // The columns line up: the phase text starts at the same offset as the PHASE heading.
    EXPECT_EQ(header.find("PHASE"), row.find("flashing"));
    // One board is counted in the singular. The rate matches the row's 0.5 KiB/s.
    EXPECT_EQ(gang::totals_line({b}, 13.0), "1 board: 0 done, 0 failed, 1 running, 0.5 KiB/s");
}

// Labels keep what tells adapters apart: a by-id name keeps its serial number, a by-path name
// its USB position.
TEST(GangDisplay, LabelsKeepTheDistinctiveEndOfTheName) {
    // Where a name is cut, `~` marks the cut. The 26-letter case keeps `~` and its last 15
    // letters, 16 characters in all, the same length as the other cut labels here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ttyUSB0", "ttyUSB0"},
        {"board-12", "board-12"},
        {"usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0", "FTDI_FT~A5XK3RJT"},
        {"usb-FTDI_FT232R_USB_UART_A5XK3RJ1-if00-port0", "FTDI_FT~A5XK3RJ1"},
        {"usb-1a86_USB_Serial-if00-port0", "1a86_USB_Serial"},
        // A second interface of one adapter keeps its number.
        {"usb-FTDI_Quad_RS232-HS_FT4AB12C-if01-port0", "FT~FT4AB12C-if01"},
        {"pci-0000:00:14.0-usb-0:1.4:1.0-port0", "0:1.4:1.0"},
        {"platform-3f980000.usb-usb-0:1.2:1.0-port0", "0:1.2:1.0"},
        // A serial number too long to keep whole keeps its end.
        {"usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_8a4c1b2e3f9bea11-if00-port0",
         "~a4c1b2e3f9bea11"},
        {"a_very_long_name_without_a_short_end_part_x_y_z", "a_very_long_na~z"},
        {"abcdefghijklmnopqrstuvwxyz", "~lmnopqrstuvwxyz"},
    };
    // Each label is checked both for its exact text and for staying within `label_width`.
    for (const auto& [name, label] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(gang::short_label(name), label);
        EXPECT_LE(gang::short_label(name).size(), gang::label_width);
    }
    // Labels that come out the same are made unique within the width.
    const std::vector<std::string> labels =
        gang::board_labels({"usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0",
                            "usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0", "ttyUSB0"});
    EXPECT_EQ(labels,
              (std::vector<std::string>{"FTDI_FT~A5XK3RJT", "FTDI_~A5XK3RJT-2", "ttyUSB0"}));
    board b = shown_board();
    b.label = labels[0];
    // The row begins with the label, then a blank before the next column.
    EXPECT_EQ(gang::table_row(b, 13.0).substr(0, 17), "FTDI_FT~A5XK3RJT ");
}

// A board of each result for the fold: its label, and how its run ended (running: not yet).
board board_in(const std::string& label, board_outcome result) {
    board b;
    b.label = label;
    gang::begin_run(b, 0);
    // An unrecorded or running result leaves the board mid-run. No case here builds an unrecorded
    // board.
    switch (result) {
    case board_outcome::done:
        gang::apply_event(
            b,
            R"({"v":1,"t":5,"event":"done","exit_code":0,"images_complete":1,"images":1,"bytes":9,"resends":0})",
            1);
        gang::end_run(b, 0, 0, 2);
        break;
    case board_outcome::failed:
        gang::apply_event(
            b,
            R"({"v":1,"t":5,"event":"failed","exit_code":3,"reason":"the loader declined","images_complete":0,"images":1,"bytes":0,"resends":0})",
            1);
        gang::end_run(b, 3, 0, 2);
        break;
    case board_outcome::stopped:
        // Ended by signal 15 with no final event: stopped, with the reason `end_run` gives for a
        // signal.
        gang::end_run(b, 0, 15, 2);
        break;
    case board_outcome::unrecorded:
    case board_outcome::running:
        break;
    }
    return b;
}

// One layout of the table: the boards' results, in port order, and how many lines the table may
// use, header and totals included.
struct fold_case {
    const char* name;
    std::string results; // one letter a board: d done, f failed, s stopped, r running
    // The most lines `table_lines` may return, counting the header and the totals line.
    std::size_t max_lines;
    std::vector<std::string> lines; // the labels of the rows shown, then the count line
};

// GoogleTest prints a parameter with this function in failure messages and test listings, so only
// the case name appears.
void PrintTo(const fold_case& c, std::ostream* os) {
    *os << c.name;
}

class GangFold : public ::testing::TestWithParam<fold_case> {};

// The table never has more lines than it is given: where the boards do not fit, the failing and
// running ones come first, in port order, and the programmed ones fold into one count line.
TEST_P(GangFold, FailingAndRunningBoardsComeFirst) {
    const fold_case& c = GetParam();
    std::vector<board> boards;
    // Boards are labelled b0, b1 and so on in the order of their letters, which is the port order
    // the table must keep.
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        const char r = c.results[i];
        boards.push_back(board_in("b" + std::to_string(i), r == 'd'   ? board_outcome::done
                                                           : r == 'f' ? board_outcome::failed
                                                           : r == 's' ? board_outcome::stopped
                                                                      : board_outcome::running));
    }
    const auto lines = gang::table_lines(boards, 3.0, c.max_lines);
    ASSERT_LE(lines.size(), c.max_lines);
    std::vector<std::string> shown;
    // Skips the first and last lines; what lies between them is the rows and the count line.
    for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
        const std::string& text = lines[k].text;
        shown.push_back(text[0] == '+' ? text : text.substr(0, text.find(' ')));
    }
    EXPECT_EQ(lines.front().text,
              c.max_lines < 3 ? gang::totals_line(boards, 3.0) : gang::table_header());
    EXPECT_EQ(lines.back().text, gang::totals_line(boards, 3.0));
    EXPECT_EQ(shown, c.lines);
}

// For example, "dfrdrd" with 6 lines leaves 4 between the header and the totals. Failed b1 and
// running b2 and b4 take three of them, and the three done boards fold into the fourth. "rrrrrd"
// with 5 lines has room for only two rows, so running boards fold into the count line as well. The
// last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, GangFold,
    ::testing::Values(
        fold_case{"all_fit_in_port_order", "dfrd", 6, {"b0", "b1", "b2", "b3"}},
        fold_case{"done_fold_first", "dfrdrd", 6, {"b1", "b2", "b4", "+ 3 more: 3 done"}},
        fold_case{"stopped_after_failed", "sdfd", 5, {"b2", "b0", "+ 2 more: 2 done"}},
        fold_case{"too_many_running", "rrrrrd", 5, {"b0", "b1", "+ 4 more: 1 done, 3 running"}},
        fold_case{"all_done", "dddddd", 4, {"+ 6 more: 6 done"}},
        fold_case{"three_lines_hold_the_count_line", "rrd", 3, {"+ 3 more: 1 done, 2 running"}},
        fold_case{"two_lines_hold_the_totals_alone", "rrd", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Done is green, failed red and stopped yellow, and a running board gets no colour. The reasons
// are grouped by result and counted. The running board adds no reason, and boards[3] has its
// reason replaced to give a second failed reason.
TEST(GangDisplay, ColourPerResultAndReasonsCounted) {
    std::vector<board> boards = {
        board_in("a", board_outcome::done), board_in("b", board_outcome::failed),
        board_in("c", board_outcome::stopped), board_in("d", board_outcome::failed),
        board_in("e", board_outcome::running)};
    boards[3].reason = "the port went away";
    EXPECT_EQ(gang::result_tint(boards[0]), gang::tint::green);
    EXPECT_EQ(gang::result_tint(boards[1]), gang::tint::red);
    EXPECT_EQ(gang::result_tint(boards[2]), gang::tint::yellow);
    EXPECT_EQ(gang::result_tint(boards[4]), gang::tint::none);
    EXPECT_EQ(gang::reason_counts(boards),
              (std::vector<std::string>{"2 failed: 1 the loader declined, 1 the port went away",
                                        "1 stopped: 1 vantrel ended by signal 15"}));
    // A failed board says why in its row, at once.
    EXPECT_NE(gang::table_row(boards[1], 3.0).find(" the loader declined "), std::string::npos);
    EXPECT_NE(gang::table_row(boards[2], 3.0).find(" stopped"), std::string::npos);
    // Nothing has reported progress, so the rate is 0.0 KiB/s.
    EXPECT_EQ(gang::totals_line(boards, 3.0),
              "5 boards: 1 done, 2 failed, 1 stopped, 1 running, 0.0 KiB/s");
}

// The row shows "loader upload" until block events come. After the first block event it shows only
// the count, because a pace needs a second block event to measure against.
TEST(GangDisplay, TheLoaderUploadShowsItsBlocksAndTimeLeft) {
    board b;
    b.label = "b0";
    gang::begin_run(b, 0);
    gang::apply_event(b, R"({"v":1,"t":1,"event":"loader_upload","bytes":4096})", 1.0);
    EXPECT_NE(gang::table_row(b, 1.0).find(" loader upload "), std::string::npos);
    gang::apply_event(b, R"({"v":1,"t":2,"event":"loader_block","blocks":2,"total":32})", 2.0);
    EXPECT_NE(gang::table_row(b, 2.0).find(" loader 2/32 "), std::string::npos)
        << "no pace yet: " << gang::table_row(b, 2.0);
    // The second block event gives the pace: 8 blocks over the 2 s between the two events.
    gang::apply_event(b, R"({"v":1,"t":4,"event":"loader_block","blocks":10,"total":32})", 4.0);
    // 8 blocks in the 2 s since the first block event (the wait before it left out): 22 more
    // take 5.5 s.
    EXPECT_NE(gang::table_row(b, 4.0).find(" loader 10/32, 0:06 left "), std::string::npos)
        << gang::table_row(b, 4.0);
}

// The second argument is the `NO_COLOR` value: null or empty allows colour, anything else turns it
// off. The third says whether the output is a terminal. "always" and "never" overrule both.
TEST(GangOptions, ColourFollowsTheChoiceNoColorAndTheTerminal) {
    using gang::colour_choice;
    EXPECT_TRUE(gang::use_colour(colour_choice::automatic, nullptr, true));
    EXPECT_TRUE(gang::use_colour(colour_choice::automatic, "", true));
    EXPECT_FALSE(gang::use_colour(colour_choice::automatic, "1", true));
    EXPECT_FALSE(gang::use_colour(colour_choice::automatic, nullptr, false));
    EXPECT_TRUE(gang::use_colour(colour_choice::always, "1", false));
    EXPECT_FALSE(gang::use_colour(colour_choice::never, nullptr, true));
    // The batch id is a compact UTC time stamp with `Z`, a dash, then the low 16 bits of the
    // number as four lower-case hex digits: 0x123456 gives "3456".
    EXPECT_EQ(gang::make_batch_id(1797147912, 0x3f9a), "20261213T074512Z-3f9a");
    EXPECT_EQ(gang::make_batch_id(0, 0x123456), "19700101T000000Z-3456");
}

// A run's serial number (its serial event: a counter's number or a list's line) leads the
// board's phase in the table, is a change line, and is in the summary's row; a retry forgets it.
TEST(GangDisplay, EachBoardShowsItsSerialNumber) {
    // The value may be a JSON number or a string, and is shown the same way either way.
    for (const auto& [event, value] : std::vector<std::pair<std::string, std::string>>{
             {R"({"v":1,"t":0,"event":"serial","value":1003,"bytes":"eb03","address":16})", "1003"},
             {R"({"v":1,"t":0,"event":"serial","value":"00:11:22","bytes":"00","address":16})",
              "00:11:22"}}) {
        SCOPED_TRACE(value);
        board b = shown_board();
        const gang::event_effect effect = gang::apply_event(b, event, 12.5);
        EXPECT_EQ(effect.shown, "serial number " + value);
        EXPECT_TRUE(effect.table_changed);
        // In the row the serial number appears as `#` and its value, between blanks.
        EXPECT_NE(gang::table_row(b, 13.0).find(" #" + value + " "), std::string::npos)
            << gang::table_row(b, 13.0);
        // The run ends as failed (exit 3), and the summary still carries its serial number.
        gang::end_run(b, 3, 0, 20.0);
        EXPECT_NE(gang::summary_table({b}).find("  serial " + value), std::string::npos)
            << gang::summary_table({b});
        // The retry's `begin_run` clears the serial, so a new run cannot show the old one.
        gang::begin_run(b, 21.0);
        EXPECT_EQ(b.serial, "");
    }
}

// A port name with control bytes (ESC, a newline, a C1 CSI in its UTF-8 form) is shown escaped
// in the table, the change lines and the summary: none of them reaches the terminal raw.
TEST(GangDisplay, ControlBytesOfPortNamesAreEscaped) {
    board b = shown_board();
    // The label is set directly, so it reaches the display unchanged, bypassing the command line's
    // checks.
    b.label = "b\x1b[2J\n\xc2\x9b";
    const std::string shown = "b\\x1B[2J\\x0A\\xC2\\x9B";
    // The escaped text is longer than a label may be, so the row shows `~` and its last 15
    // characters: the cut is made after escaping.
    EXPECT_EQ(gang::table_row(b, 13.0).substr(0, 16), "~" + shown.substr(shown.size() - 15));
    // A change line is the time since the start, padded within the brackets, then the label and
    // the change.
    EXPECT_EQ(gang::change_line(b, "flashing", 13.0), "[   13.0 s] " + shown + ": flashing");
    gang::end_run(b, 3, 0, 20.0);
    const std::string summary = gang::summary_table({b});
    for (const std::string& text :
         {gang::table_row(b, 20.0), summary, gang::change_line(b, "x", 20.0)}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    }
    // The summary is a header and one row, so the newline in the name did not split the row.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2) << "one row, one line";
}

// ttyUSB0 runs from 10 s to 22.5 s, so its summary time is 12.5 s.
TEST(GangDisplay, ChangeLineAndSummary) {
    board good = shown_board();
    gang::apply_event(
        good,
        R"({"v":1,"t":5,"event":"done","exit_code":0,"images_complete":3,"images":3,"bytes":2048,"resends":3})",
        14.0);
    gang::end_run(good, 0, 0, 22.5);
    EXPECT_EQ(gang::change_line(good, "programmed", 22.5), "[   22.5 s] ttyUSB0: programmed");

    board bad;
    bad.label = "ttyUSB1";
    gang::begin_run(bad, 0);
    gang::apply_event(
        bad,
        R"({"v":1,"t":5,"event":"failed","exit_code":1,"reason":"no prompt from the monitor","images_complete":0,"images":3,"bytes":0,"resends":0})",
        5.0);
    gang::end_run(bad, 1, 0, 5.0);
    // A retry is simulated by setting the earlier failure and the run count by hand, not through a
    // second run.
    bad.earlier_failures = "no prompt from the monitor";
    ++bad.runs;

    board unlogged;
    unlogged.label = "ttyUSB2";
    gang::begin_run(unlogged, 0);
    gang::apply_event(
        unlogged,
        R"j({"v":1,"t":5,"event":"failed","exit_code":4,"reason":"programmed, but the run record was not written (File too large)","images_complete":3,"images":3,"bytes":2048,"resends":0})j",
        5.0);
    gang::end_run(unlogged, 4, 0, 6.0);
    // A board programmed without its run record shows NO-LOG in its row.
    EXPECT_NE(gang::table_row(unlogged, 6.0).find(" NO-LOG"), std::string::npos)
        << gang::table_row(unlogged, 6.0);
    // The totals count the unrecorded board as done, which gives 2 done here.
    EXPECT_EQ(gang::totals_line({good, bad, unlogged}, 30.0),
              "3 boards: 2 done, 1 failed, 0 running, 0.0 KiB/s");

    const std::string summary = gang::summary_table({good, bad, unlogged});
    std::vector<std::string> lines;
    // Cuts the summary at each newline. A last piece with no newline after it would be dropped.
    for (std::size_t at = 0, end; (end = summary.find('\n', at)) != std::string::npos;
         at = end + 1) {
        lines.push_back(summary.substr(at, end - at));
    }
    // One header and one row for each of the three boards.
    ASSERT_EQ(lines.size(), 4U) << summary;
    EXPECT_EQ(columns(lines[0]),
              (std::vector<std::string>{"PORT", "RESULT", "TIME", "RESENDS", "RUNS", "REASON"}));
    // The done board has no reason, so its row ends after RUNS with five columns.
    EXPECT_EQ(columns(lines[1]), (std::vector<std::string>{"ttyUSB0", "done", "12.5s", "3", "1"}));
    // The reason starts at the REASON heading's offset. It is the reason, the exit code in
    // brackets, then what the earlier runs failed with.
    EXPECT_EQ(lines[2].substr(lines[0].find("REASON")),
              "no prompt from the monitor (exit 1); retried after: no prompt from the monitor");
    // The RUNS column shows the hand-counted second run.
    EXPECT_EQ(columns(lines[2]).at(4), "2");
    // An unrecorded board's RESULT in the summary is NO-LOG, as in its table row.
    EXPECT_EQ(columns(lines[3]).at(1), "NO-LOG");
    EXPECT_EQ(lines[3].substr(lines[0].find("REASON")),
              "programmed, but the run record was not written (File too large) (exit 4)");
}

} // namespace
