// The command line: the number syntax and the options, as tables of cases.
#include "run/command_line.h"
#include "run/numbers.h"
#include "scripted_link.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One row of the ParseNumber table: the input text, the value parse_number should return, and how
// far it should move the cursor. For example, "1C0000" reads as decimal and stops at the C, so the
// row is value 1 with 1 character consumed, while "0x1C0000" is read whole: 0x1C0000 with 8
// consumed.
struct number_case {
    const char* text;
    std::uint32_t value;
    // Compared with the pointer difference after the call, so a skipped leading blank or a sign
    // counts: " 12" consumes 3 and "+7" consumes 2.
    std::size_t consumed; // characters the cursor moved over
};

// Found by gtest through argument lookup and used to name a failing row. It prints only the quoted
// input, not gtest's default byte dump of the struct.
void PrintTo(const number_case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

// Holds no state; each table row runs through the single TEST_P below.
class ParseNumber : public ::testing::TestWithParam<number_case> {};

// parse_number takes the cursor by reference and leaves it after the last character it read. The
// test checks both the returned value and that end position.
TEST_P(ParseNumber, ValueAndCursor) {
    const char* cursor = GetParam().text;
    // This must run before the next line, which reads the cursor that this call has moved.
    EXPECT_EQ(run::parse_number(cursor), GetParam().value);
    EXPECT_EQ(static_cast<std::size_t>(cursor - GetParam().text), GetParam().consumed);
}

// Octal applies after a leading 0 and stops at 8 ("08" gives 0 over 1 character). A suffix b, k, M
// or G shifts left by 0, 10, 20 or 30 and drops the overflow: 4<<30 is 2^32, so "4G" gives 0. One
// comma after the number is consumed. Values saturate at 0xFFFFFFFF before negation, so
// "-99999999999" wraps to 1 and "-1" to 0xFFFFFFFF. The expected name of each instance comes from
// test::case_name applied to the text and the row index.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseNumber,
    ::testing::Values(
        // bases
        number_case{"0x1C0000", 0x1C0000, 8}, number_case{"0X1c0000", 0x1C0000, 8},
        number_case{"010", 8, 3}, number_case{"08", 0, 1}, number_case{"0", 0, 1},
        number_case{"115", 115, 3}, number_case{"0x73", 115, 4}, number_case{"1C0000", 1, 1},
        number_case{"0x", 0, 2}, number_case{"0x0x5", 5, 5}, number_case{"0xg", 0, 3},
        number_case{"0xz", 0, 2},
        // suffixes shift, dropping the bits shifted out
        number_case{"2M", 0x200000, 2}, number_case{"1k", 1024, 2}, number_case{"3b", 3, 2},
        number_case{"4G", 0, 2}, number_case{"1g", 0x40000000, 2}, number_case{"0x10K", 0x4000, 5},
        number_case{"5,", 5, 2}, number_case{"5k,9", 5120, 3}, number_case{"5x", 5, 1},
        // saturation before negation
        number_case{"99999999999", 0xFFFFFFFF, 11}, number_case{"-99999999999", 1, 12},
        number_case{"4294967295", 0xFFFFFFFF, 10}, number_case{"4294967296", 0xFFFFFFFF, 10},
        number_case{"-1", 0xFFFFFFFF, 2}, number_case{"+7", 7, 2},
        // one blank before, white space inside the conversion
        number_case{" 12", 12, 3}, number_case{"  12", 12, 4}, number_case{"", 0, 0},
        number_case{" ", 0, 1}, number_case{"abc", 0, 0}, number_case{"-", 0, 0},
        number_case{"0-5", 0xFFFFFFFB, 3}),
    [](const auto& info) { return test::case_name(info.param.text, info.index); });

// Runs the parser on a command line; the console text goes to the link. The
// settings point into the words, so both stay together in one object that is
// filled in place.
struct parsed {
    // Owns the strings that argv points into. The parser's outputs may point into them, so these
    // strings must stay alive and unmoved for as long as settings is read.
    std::vector<std::string> words;
    // The tests read the settings only after checking that this is go_on.
    run::parse_outcome result;
    // Filled in place by parse_command_line. Its file-name fields are pointers compared against
    // the row's strings.
    run::run_settings settings;
    // Everything the parser wrote to the scripted link: the help, the version line or a refusal.
    std::string console;
};

// Builds a main-style argc and argv from the words and runs the parser. The console text is copied
// into p before the link goes away. An empty list gives argc 0 and an argv that holds only the
// closing null pointer.
void parse(std::vector<std::string> words, parsed& p) {
    // A fresh link on each call, so console text never carries over from one row to the next.
    test::scripted_link link;
    // The words are moved into p first, so the pointers taken below refer to p's strings rather
    // than to the parameter, which dies when the function returns.
    p.words = std::move(words);
    std::vector<char*> argv;
    for (auto& w : p.words) {
        // The non-const data() of std::string gives the char* that a char** argv needs. It points
        // at the string's own null-terminated buffer.
        argv.push_back(w.data());
    }
    // argv[argc] is null, as it is for main.
    argv.push_back(nullptr);
    // A nonzero value goes in first, so a row without -o that expects offset 0 fails unless
    // parse_command_line writes the field itself.
    p.settings.flash_offset = 0xDEAD; // the parser sets the defaults itself
    // argc is the word count, cast from size_t to int, and includes the program name in argv[0].
    p.result = run::parse_command_line(static_cast<int>(p.words.size()), argv.data(), p.settings,
                                       link.out);
    // Copied out here because link is destroyed when the function returns.
    p.console = link.console;
}

// The historical help: eight pieces, byte for byte, first.
const std::string help_pieces = "\nTerminal for programming flash of Orlik.\n\n"
                                "\t-c\tSerial port number\n"
                                "\t-p\tName of loader\n"
                                "\t-o\tOffset in flash (default 0x0)\n"
                                "\t-d\tFile name of data\n"
                                "\t-b\tBaud rate 96/19/38/56/115 (default 115)\n"
                                "\t-h\tHelp\n\n"
                                "Example: vantrel -c4 -p loadbios.com -d bios.bin -o 0x1C0000\n";
// The options added since, aligned in one column after a blank line.
const std::string help_text =
    help_pieces + "\n"
                  "  -c PORT               n or COMn (the n-th serial port), \\\\.\\COMn, or a\n"
                  "                        device path (/dev/ttyUSB0, ./b0)\n"
                  "  -t SECONDS            Longest wait in silence for the board, 0 to 86400\n"
                  "                        (default 120, 0: no limit)\n"
                  "  -l, --list            List the serial ports\n"
                  "  --log FILE            Append a record of the run to FILE, one JSON line\n"
                  "                        per run\n"
                  "  --events FD           Write the run's progress to descriptor FD, one JSON "
                  "line\n"
                  "                        per event\n"
                  "  --tag KEY=VALUE       A member of the run record's tags (station, operator,\n"
                  "                        lot); repeatable\n"
                  "  --batch ID            The run record's batch: the id that ties the runs of\n"
                  "                        one gang together\n"
                  "  --label TEXT          The run record's label: the board's name in its gang\n"
                  "  --color WHEN          Colour the verdict, failures and warnings: auto (on a\n"
                  "                        terminal, unless NO_COLOR is set; the default), always\n"
                  "                        or never; also --color=WHEN\n"
                  "  --power-on SEQ        After the port is set to 9600, before the monitor:\n"
                  "                        steps on the modem lines, separated by '|': D0/D1\n"
                  "                        DTR clear/set, R0/R1 RTS clear/set, B<ms> a break,\n"
                  "                        W<ms> a wait (ms 0 to 60000); e.g. 'R0|W300|R1|W200'\n"
                  "  --power-off SEQ       The same steps on every way out after a power-on\n"
                  "  --power-cmd CMD       Run CMD through the shell to switch the power, with\n"
                  "                        VANTREL_PORT and VANTREL_POWER=on|off set; its output\n"
                  "                        goes to standard error, an exit status other than 0\n"
                  "                        fails (at power-on: exit 1), over 10 s it is killed\n"
                  "  --serial-at ADDR      Stamp a serial number into the bytes sent at flash\n"
                  "                        address ADDR (the data file is not changed)\n"
                  "  --serial-format FMT   u16le, u32le, u32be, u64le, or a text with one\n"
                  "                        conversion: %u %d %x %X %o (0 flag, width) or %s;\n"
                  "                        %% a percent sign, \\0 a zero byte\n"
                  "  --serial-ledger FILE  The JSON Lines ledger of values taken and results\n"
                  "  --serial-start N      The first value of a ledger without any\n"
                  "  --serial-list FILE    Take the values from FILE, one a line, in order\n"
                  "  --serial-warn N       Warn when fewer than N values remain\n"
                  "  --set-latency         Windows: set the -c port's FTDI latency timer to 1 ms\n"
                  "                        (as administrator), then replug the adapter\n"
                  "  --help                This help (also -h)\n"
                  "  --version             The version\n";
// The refusal for an unknown long option is one line with no surrounding blank lines, unlike the
// "needs a value" messages. Once it is printed, later words such as -h are not acted on.
const std::string unknown_long = "vantrel: unknown option --anything (vantrel --help lists the "
                                 "options)\n";

// One row for ParseCommandLine: the words, the outcome, the exact console text, and the settings
// expected on go_on. The settings fields are compared only in go_on rows.
struct line_case {
    std::vector<std::string> words;
    run::parse_outcome result;
    std::string port;
    std::string loader; // "-" for none
    std::string data;   // "-" for none
    // Expected flash_offset after the parse; when there is no -o it must be 0.
    std::uint32_t offset;
    // Expected speed_index. Per the rows: -b 96 gives 0, 19 gives 1, 38 gives 2, and both 115 and
    // no -b give 4.
    int speed_index;
    std::string console;
};

// Prints the words joined by blanks, so a failing instance shows the command line it was given.
void PrintTo(const line_case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Instantiated twice: as Options and as SerialOptions near the end.
class ParseCommandLine : public ::testing::TestWithParam<line_case> {};

// The outcome and the console text are checked for every row. The settings are checked only when
// the parse goes on.
TEST_P(ParseCommandLine, Settings) {
    const auto& c = GetParam();
    parsed p;
    parse(c.words, p);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.console, c.console);
    // On a stop the settings are not inspected, so the settings fields in the refusal rows are not
    // compared.
    if (c.result != run::parse_outcome::go_on) {
        return;
    }
    // port_name() must give "COMn" when the port was given as a number ("-c 12" gives COM12) and
    // the word unchanged for a path or a COM name.
    EXPECT_EQ(std::string(p.settings.port_name()), c.port);
    // A null loader_file is shown as "-" so that it can be compared with the row's string.
    EXPECT_EQ(p.settings.loader_file ? std::string(p.settings.loader_file) : "-", c.loader);
    EXPECT_EQ(p.settings.data_file ? std::string(p.settings.data_file) : "-", c.data);
    EXPECT_EQ(p.settings.flash_offset, c.offset);
    EXPECT_EQ(p.settings.speed_index, c.speed_index);
}

using R = run::parse_outcome;
// The refusal for a -b value outside the list of speeds. This also covers trailing text ("115x")
// and an empty value.
const std::string bad_speed = "\nerror baud rate.\n\n";

// Words are handled left to right and the first one that stops the parse decides: "-h -b 9600"
// prints the help, while "-b 9600 -h" refuses the speed. A later -c, -b or -o replaces an earlier
// one. The value of -p or -d is taken even when it looks like an option ("-p -h" gives loader -h).
// A bare -p goes on with no loader, but -b, -o, -c and -t without a value are refused. After "--",
// -d still sets the data file.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseCommandLine,
    ::testing::Values(
        line_case{{"vantrel"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c4", "-p", "loadbios.com", "-d", "bios.bin", "-o", "0x1C0000"},
                  R::go_on,
                  "COM4",
                  "loadbios.com",
                  "bios.bin",
                  0x1C0000,
                  4,
                  ""},
        line_case{{"vantrel", "-o0x1C0000", "-ploader", "-dimage"},
                  R::go_on,
                  "COM1",
                  "loader",
                  "image",
                  0x1C0000,
                  4,
                  ""},
        // the number syntax of -o: its suffixes, one comma, and bits a suffix shifts out dropped
        line_case{{"vantrel", "-o", "2M"}, R::go_on, "COM1", "-", "-", 0x200000, 4, ""},
        line_case{{"vantrel", "-o", "0x1C0000,"}, R::go_on, "COM1", "-", "-", 0x1C0000, 4, ""},
        line_case{{"vantrel", "-o", "010"}, R::go_on, "COM1", "-", "-", 8, 4, ""},
        line_case{{"vantrel", "-o", "0"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-o", "4g"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "12"}, R::go_on, "COM12", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "9", "-c", "12"}, R::go_on, "COM12", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "10"}, R::go_on, "COM10", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c0xA"}, R::go_on, "COM10", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "010"}, R::go_on, "COM8", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "999999"}, R::go_on, "COM999999", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "./b0"}, R::go_on, "./b0", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "../x"}, R::go_on, "../x", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "/dev/ttyUSB0"}, R::go_on, "/dev/ttyUSB0", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c/dev/pts/5"}, R::go_on, "/dev/pts/5", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "/tmp/orlik0", "-c3"}, R::go_on, "COM3", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "COM12"}, R::go_on, "COM12", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-ccom3"}, R::go_on, "com3", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "\\\\.\\COM12"}, R::go_on, "\\\\.\\COM12", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "COM12", "-c", "12"}, R::go_on, "COM12", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-c", "COM12", "-c", "2"}, R::go_on, "COM2", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-b", "115"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-b115"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-b", "0x73"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-b96"}, R::go_on, "COM1", "-", "-", 0, 0, ""},
        line_case{{"vantrel", "-b", "19"}, R::go_on, "COM1", "-", "-", 0, 1, ""},
        line_case{{"vantrel", "-b", "38"}, R::go_on, "COM1", "-", "-", 0, 2, ""},
        line_case{{"vantrel", "-b", "56", "-b", "38"}, R::go_on, "COM1", "-", "-", 0, 2, ""},
        line_case{{"vantrel", "-p", "-h"}, R::go_on, "COM1", "-h", "-", 0, 4, ""},
        line_case{{"vantrel", "-d", "-h"}, R::go_on, "COM1", "-", "-h", 0, 4, ""},
        line_case{{"vantrel", "-p"}, R::go_on, "COM1", "-", "-", 0, 4, ""},
        line_case{{"vantrel", "-h"}, R::stop_success, "", "", "", 0, 0, help_text},
        line_case{{"vantrel", "-h", "-b", "9600"}, R::stop_success, "", "", "", 0, 0, help_text},
        line_case{{"vantrel", "-help"}, R::stop_success, "", "", "", 0, 0, help_text},
        line_case{{"vantrel", "-b", "9600"}, R::stop_error, "", "", "", 0, 0, bad_speed},
        line_case{{"vantrel", "-b", "9600", "-h"}, R::stop_error, "", "", "", 0, 0, bad_speed},
        line_case{{"vantrel", "-b", "0"}, R::stop_error, "", "", "", 0, 0, bad_speed},
        line_case{
            {"vantrel", "-b"}, R::stop_error, "", "", "", 0, 0, "\noption -b needs a value.\n\n"},
        line_case{
            {"vantrel", "-o"}, R::stop_error, "", "", "", 0, 0, "\noption -o needs a value.\n\n"},
        line_case{
            {"vantrel", "-c"}, R::stop_error, "", "", "", 0, 0, "\noption -c needs a value.\n\n"},
        line_case{
            {"vantrel", "-t"}, R::stop_error, "", "", "", 0, 0, "\noption -t needs a value.\n\n"},
        // -l, and the options of more than one letter
        line_case{{"vantrel", "-l"}, R::list_ports, "", "", "", 0, 0, ""},
        line_case{{"vantrel", "-c", "3", "--list", "-h"}, R::list_ports, "", "", "", 0, 0, ""},
        line_case{{"vantrel", "--help"}, R::stop_success, "", "", "", 0, 0, help_text},
        line_case{{"vantrel", "--version", "-h"},
                  R::stop_success,
                  "",
                  "",
                  "",
                  0,
                  0,
                  std::string("vantrel ") + VANTREL_VERSION + "\n"},
        line_case{{"vantrel", "--anything"}, R::stop_error, "", "", "", 0, 0, unknown_long},
        line_case{{"vantrel", "-c", "2", "--anything", "-h"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  unknown_long},
        line_case{
            {"vantrel", "-b", "9600", "--anything"}, R::stop_error, "", "", "", 0, 0, bad_speed},
        line_case{{"vantrel", "--help=yes"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: unknown option --help=yes (vantrel --help lists the options)\n"},
        line_case{{"vantrel", "--log"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "\noption --log needs a value.\n\n"},
        line_case{{"vantrel", "--log="},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "\noption --log needs a value.\n\n"},
        line_case{{"vantrel", "-p", "--help", "--", "-d", "--version"},
                  R::go_on,
                  "COM1",
                  "--help",
                  "--version",
                  0,
                  4,
                  ""}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

// -t and --log: the wait limit and the log file the run is given.
struct limit_case {
    // The command line given to the parser.
    std::vector<std::string> words;
    // Expected wait_limit_seconds: 120 when -t is absent, and 0 is kept as given.
    std::uint32_t wait_limit;
    std::string log; // "-" for none
};

// Prints the words joined by blanks for a failing instance.
void PrintTo(const limit_case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Checks only -t and --log; the other settings are left to ParseCommandLine.
class WaitLimitAndLog : public ::testing::TestWithParam<limit_case> {};

// Each row must parse to go_on. The ASSERT streams the console, so an unexpected refusal shows its
// message and stops before the settings are read.
TEST_P(WaitLimitAndLog, Settings) {
    parsed p;
    parse(GetParam().words, p);
    ASSERT_EQ(p.result, R::go_on) << p.console;
    EXPECT_EQ(p.settings.wait_limit_seconds, GetParam().wait_limit);
    // A null log_file compares as "-", matching rows without --log.
    EXPECT_EQ(p.settings.log_file ? std::string(p.settings.log_file) : "-", GetParam().log);
}

// -t reads octal after 0 and hexadecimal after 0x ("020" and "0x10" both give 16). A later -t
// replaces an earlier one, and 86400 is accepted. A later --log wins over an earlier --log=, and
// "--log -h" takes -h as the file name.
INSTANTIATE_TEST_SUITE_P(
    Values, WaitLimitAndLog,
    ::testing::Values(limit_case{{"vantrel"}, 120, "-"},
                      limit_case{{"vantrel", "-t", "30"}, 30, "-"},
                      limit_case{{"vantrel", "-t0"}, 0, "-"},
                      limit_case{{"vantrel", "-t", "0x10"}, 16, "-"},
                      limit_case{{"vantrel", "-t", "030", "-t", "0"}, 0, "-"},
                      limit_case{{"vantrel", "-t", "020"}, 16, "-"},
                      limit_case{{"vantrel", "-t", "86400"}, 86400, "-"},
                      limit_case{{"vantrel", "--log", "runs.jsonl"}, 120, "runs.jsonl"},
                      limit_case{{"vantrel", "--log=a.jsonl", "--log", "b.jsonl"}, 120, "b.jsonl"},
                      limit_case{{"vantrel", "--log", "-h"}, 120, "-h"}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

// --events: a descriptor number in decimal digits; anything else is refused with one line, so
// that a file name given by mistake is never taken for descriptor 0.
struct events_case {
    // The command line given to the parser.
    std::vector<std::string> words;
    // Expected outcome: go_on, or stop_error for a missing or non-numeric value.
    R result;
    int fd; // the descriptor when the line is taken; -1: no stream
    // Exact console text. It is empty for every go_on row, so an accepted --events prints nothing.
    std::string console;
};

// Prints the words joined by blanks for a failing instance.
void PrintTo(const events_case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Checks the --events descriptor and its refusals.
class EventsDescriptor : public ::testing::TestWithParam<events_case> {};

// The descriptor is compared only on go_on. The console is compared always, so a refusal's wording
// is pinned as well.
TEST_P(EventsDescriptor, Parsed) {
    parsed p;
    parse(GetParam().words, p);
    EXPECT_EQ(p.result, GetParam().result);
    if (GetParam().result == R::go_on) {
        EXPECT_EQ(p.settings.events_fd, GetParam().fd);
    }
    EXPECT_EQ(p.console, GetParam().console);
}

// Unlike parse_number, the value must be decimal digits alone, and too many of them is refused
// rather than saturated: "99999999999" and "3x" both fail with the word quoted. An empty value
// after "=" is reported as a missing value, and 0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, EventsDescriptor,
    ::testing::Values(
        events_case{{"vantrel"}, R::go_on, -1, ""},
        events_case{{"vantrel", "--events", "3"}, R::go_on, 3, ""},
        events_case{{"vantrel", "--events=12", "-d", "x"}, R::go_on, 12, ""},
        events_case{{"vantrel", "--events", "0"}, R::go_on, 0, ""},
        events_case{
            {"vantrel", "--events"}, R::stop_error, -1, "\noption --events needs a value.\n\n"},
        events_case{
            {"vantrel", "--events="}, R::stop_error, -1, "\noption --events needs a value.\n\n"},
        events_case{{"vantrel", "--events", "events.jsonl"},
                    R::stop_error,
                    -1,
                    "\noption --events needs a file descriptor number, not events.jsonl.\n\n"},
        events_case{{"vantrel", "--events", "3x"},
                    R::stop_error,
                    -1,
                    "\noption --events needs a file descriptor number, not 3x.\n\n"},
        events_case{{"vantrel", "--events", "99999999999"},
                    R::stop_error,
                    -1,
                    "\noption --events needs a file descriptor number, not 99999999999.\n\n"}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

// --tag, --batch and --label: what the run record is given, tags in the order given with a
// later same key in the earlier one's place.
struct record_words_case {
    // Used both as the printed row and as the instance name. The words hold blanks, '=' and UTF-8,
    // which gtest does not allow in instance names.
    const char* name;
    // The command line given to the parser.
    std::vector<std::string> words;
    std::string tags; // "key=value;" for each tag, in order
    // Expected batch after the parse; it is empty when --batch is absent.
    std::string batch;
    // Expected label after the parse; it is empty when --label is absent.
    std::string label;
};

// Prints the row's hand-written name.
void PrintTo(const record_words_case& c, std::ostream* os) {
    *os << c.name;
}

// Checks what --tag, --batch and --label leave in the settings.
class RecordWords : public ::testing::TestWithParam<record_words_case> {};

// Every row must be accepted silently. The tags are then flattened into "key=value;" text, so that
// order, content and count are compared in one string.
TEST_P(RecordWords, Settings) {
    parsed p;
    parse(GetParam().words, p);
    ASSERT_EQ(p.result, R::go_on) << p.console;
    EXPECT_EQ(p.console, "");
    std::string tags;
    // Walks the tags in stored order. A tag that was replaced must keep its first position for the
    // expected text to match.
    for (const run::run_tag& tag : p.settings.tags) {
        tags += tag.key + "=" + tag.value + ";";
    }
    EXPECT_EQ(tags, GetParam().tags);
    EXPECT_EQ(p.settings.batch, GetParam().batch);
    EXPECT_EQ(p.settings.label, GetParam().label);
}

// "station=4;lot=1;" shows a later tag with the same key taking the earlier tag's place, not being
// appended. The longest row is the largest key (64) and value (256 bytes) accepted; the refusals
// use 65 and 257. The --batch given last wins, and --label= takes the text after the first '='.
INSTANTIATE_TEST_SUITE_P(
    Values, RecordWords,
    ::testing::Values(
        record_words_case{"none", {"vantrel"}, "", "", ""},
        record_words_case{"tags_in_order",
                          {"vantrel", "--tag", "station=3", "--tag=operator=Ann Lee", "--tag",
                           "lot=L-7", "--tag", "work_order=WO.12"},
                          "station=3;operator=Ann Lee;lot=L-7;work_order=WO.12;",
                          "",
                          ""},
        record_words_case{"later_same_key_replaces",
                          {"vantrel", "--tag", "station=3", "--tag", "lot=1", "--tag", "station=4"},
                          "station=4;lot=1;",
                          "",
                          ""},
        // the first '=' ends the key; the value may be empty, hold '=' and UTF-8
        record_words_case{
            "value_forms",
            {"vantrel", "--tag", "note=a=b", "--tag", "empty=", "--tag", "op=M\xC3\xBCller"},
            "note=a=b;empty=;op=M\xC3\xBCller;",
            "",
            ""},
        record_words_case{"longest_key_and_value",
                          {"vantrel", "--tag", std::string(64, 'k') + "=" + std::string(256, 'v')},
                          std::string(64, 'k') + "=" + std::string(256, 'v') + ";",
                          "",
                          ""},
        record_words_case{
            "batch_and_label",
            {"vantrel", "--batch", "20240501T123456Z-812", "--label=board 3 (left)", "--batch=b2"},
            "",
            "b2",
            "board 3 (left)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole text as one number: what -c and -t take.
struct whole_case {
    // The exact text passed to read_whole_number.
    const char* text;
    // Whether a trailing b, k, m or g is allowed. -c and -t read without it; the "2k" rows differ
    // only in this flag.
    bool suffixes;
    // One of valid, not_a_number or too_large.
    run::number_verdict verdict;
    // Compared only when the verdict is valid.
    std::uint32_t value;
};

// Prints the quoted text, with a note when suffixes are on.
void PrintTo(const whole_case& c, std::ostream* os) {
    *os << '"' << c.text << '"' << (c.suffixes ? " with suffixes" : "");
}

// Checks the strict reader, in contrast to the lenient parse_number above.
class ReadWholeNumber : public ::testing::TestWithParam<whole_case> {};

// read_whole_number returns both a verdict and a value. The value means something only for valid.
TEST_P(ReadWholeNumber, VerdictAndValue) {
    const auto got = run::read_whole_number(GetParam().text, GetParam().suffixes);
    EXPECT_EQ(got.verdict, GetParam().verdict);
    if (GetParam().verdict == run::number_verdict::valid) {
        EXPECT_EQ(got.value, GetParam().value);
    }
}

using V = run::number_verdict;

// Anything parse_number would skip or stop short at is refused here: a blank, a sign, a comma,
// trailing text, 8 after a leading 0, or a bare 0x. Overflow gives too_large rather than
// saturation or dropped bits. 4<<30 and 0x400000<<10 are both 2^32, so "4g" and "0x400000k" are
// too_large, while "1g" (2^30) is valid.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadWholeNumber,
    ::testing::Values(
        whole_case{"0", false, V::valid, 0}, whole_case{"120", false, V::valid, 120},
        whole_case{"010", false, V::valid, 8}, whole_case{"0x1C", false, V::valid, 28},
        whole_case{"0XfF", false, V::valid, 255}, whole_case{"4294967295", false, V::valid, ~0u},
        whole_case{"2k", true, V::valid, 2048}, whole_case{"3b", true, V::valid, 3},
        whole_case{"1g", true, V::valid, 0x40000000},
        // anything the lenient reader passes over is no number here
        whole_case{"", false, V::not_a_number, 0}, whole_case{"abc", false, V::not_a_number, 0},
        whole_case{"-1", false, V::not_a_number, 0}, whole_case{"+1", false, V::not_a_number, 0},
        whole_case{" 1", false, V::not_a_number, 0}, whole_case{"1 ", false, V::not_a_number, 0},
        whole_case{"1e3", false, V::not_a_number, 0}, whole_case{"4x", false, V::not_a_number, 0},
        whole_case{"5,", false, V::not_a_number, 0}, whole_case{"08", false, V::not_a_number, 0},
        whole_case{"0x", false, V::not_a_number, 0}, whole_case{"0x-1", false, V::not_a_number, 0},
        whole_case{"2k", false, V::not_a_number, 0}, whole_case{"2kk", true, V::not_a_number, 0},
        // too large: more than 32 bits, or bits a suffix shifts out
        whole_case{"4294967296", false, V::too_large, 0},
        whole_case{"99999999999", false, V::too_large, 0}, whole_case{"4g", true, V::too_large, 0},
        whole_case{"0x400000k", true, V::too_large, 0}),
    [](const auto& info) { return test::case_name(info.param.text, info.index); });

// Command lines that are refused with one line, before anything is opened.
struct refused_case {
    // The command line given to the parser.
    std::vector<std::string> words;
    // The exact console text expected: one refusal line ending in a newline.
    std::string line;
};

// Prints the words joined by blanks for a failing instance.
void PrintTo(const refused_case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Each row must stop with an error and print exactly its one line, with nothing from options later
// on the command line.
class RefusedCommandLine : public ::testing::TestWithParam<refused_case> {};

// The settings are not read, because the parse stops with an error.
TEST_P(RefusedCommandLine, OneLine) {
    parsed p;
    parse(GetParam().words, p);
    EXPECT_EQ(p.result, R::stop_error);
    EXPECT_EQ(p.console, GetParam().line);
}

// The refusal of a -c value, with the suggestion where /dev holds a device of that name.
std::string no_port(const std::string& shown, const std::string& word = {}) {
    // The text in quotes is the value as the parser echoes it, so control characters arrive
    // already escaped by the caller.
    std::string line = "vantrel: -c \"" + shown +
                       "\" names no port: give a number n from 1 or COMn (the n-th serial port), "
                       "\\\\.\\COMn, or a device path that begins with /, ./ or ../";
    // The suggestion depends on the machine running the test: it is expected only when /dev holds
    // an entry of that name. A call without a word never expects it.
    if (!word.empty() && access(("/dev/" + word).c_str(), F_OK) == 0) {
        line += "; did you mean -c /dev/" + word + "?";
    }
    // Every refusal line ends in exactly one newline.
    return line + "\n";
}

// Expected refusal of an -o value that the strict reader does not take whole. This guards against
// the lenient reading of "1C0000" as 1.
std::string bad_offset(const std::string& shown) {
    return "vantrel: -o \"" + shown +
           "\" is not a flash offset: a number, decimal, octal after 0 or hexadecimal after 0x "
           "(0x1C0000), then at most one suffix b, k, m or g\n";
}

// Expected refusal of a -t value that is not a plain number from 0 to 86400.
std::string bad_wait(const std::string& shown) {
    return "vantrel: -t \"" + shown +
           "\" is not a whole number of seconds from 0 to 86400 (0: no limit)\n";
}

// The shared ending of the unknown-option and unexpected-argument lines. It is the same text that
// ends unknown_long.
const std::string help_pointer = " (vantrel --help lists the options)\n";

// The --tag helpers take the word as echoed. In the rows, control bytes appear as \xHH in
// uppercase hex (tab as \x09), while UTF-8 bytes pass unescaped.
std::string bad_tag_form(const std::string& shown) {
    return "vantrel: --tag \"" + shown + "\" is not KEY=VALUE (for example --tag station=3)\n";
}

// Expected refusal when the key before the first '=' is empty, too long or holds a character
// outside the allowed set.
std::string bad_tag_key(const std::string& shown) {
    return "vantrel: --tag \"" + shown +
           "\": the key must be 1 to 64 letters, digits, '_', '-' or '.'\n";
}

// Expected refusal when the value after the first '=' is too long or holds a control character.
std::string bad_tag_value(const std::string& shown) {
    return "vantrel: --tag \"" + shown +
           "\": the value must be at most 256 bytes without control characters\n";
}

// Expected refusal of a --batch id that is empty, too long, or holds a blank or non-printable
// byte.
std::string bad_batch(const std::string& shown) {
    return "vantrel: --batch \"" + shown +
           "\" is not an id of 1 to 64 printable characters without blanks\n";
}

// Expected refusal of a --label text that is empty, too long or holds a control character.
std::string bad_label(const std::string& shown) {
    return "vantrel: --label \"" + shown +
           "\" is not a text of 1 to 256 bytes without control characters\n";
}

// A -c refusal stops the parse, so a later -c cannot repair it. The "null" row appends the
// suggestion itself, since /dev/null exists on POSIX systems. An unknown letter or a loose word is
// refused even before -h. -c accepts 1 to 999999, not 0 or 1000000. A missing --tag, --batch or
// --label value gets a one-line message here, unlike the blank-line "needs a value" form.
// --set-latency is expected to be refused with the Linux message.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedCommandLine,
    ::testing::Values(
        // a -c value that names no port; a later -c does not mend it
        refused_case{{"vantrel", "-c", "ttyS0"}, no_port("ttyS0", "ttyS0")},
        refused_case{{"vantrel", "-c", "pts/5"}, no_port("pts/5", "pts/5")},
        refused_case{{"vantrel", "-c", "null"},
                     no_port("null").substr(0, no_port("null").size() - 1) +
                         "; did you mean -c /dev/null?\n"},
        refused_case{{"vantrel", "-c", "0", "-c", "3"}, no_port("0")},
        refused_case{{"vantrel", "-c", "-1"}, no_port("-1")},
        refused_case{{"vantrel", "-c4x"}, no_port("4x")},
        refused_case{{"vantrel", "-c", "4k"}, no_port("4k")},
        refused_case{{"vantrel", "-c", "1000000"}, no_port("1000000")},
        refused_case{{"vantrel", "-c", ""}, no_port("")},
        refused_case{{"vantrel", "-c", "COM0"}, no_port("COM0")},
        refused_case{{"vantrel", "-c", "COM"}, no_port("COM")},
        refused_case{{"vantrel", "-c", "COM1x"}, no_port("COM1x")},
        refused_case{{"vantrel", "-c", "b\x1b[2J"}, no_port("b\\x1B[2J")},
        // an unknown letter, and a word where no option or value is expected
        refused_case{{"vantrel", "-c4", "-O", "0x1C0000"},
                     "vantrel: unknown option -O" + help_pointer},
        refused_case{{"vantrel", "-O0x1C0000", "-h"}, "vantrel: unknown option -O" + help_pointer},
        refused_case{{"vantrel", "-x"}, "vantrel: unknown option -x" + help_pointer},
        refused_case{{"vantrel", "-C4"}, "vantrel: unknown option -C" + help_pointer},
        refused_case{{"vantrel", "-\x1b"}, "vantrel: unknown option -\\x1B" + help_pointer},
        refused_case{{"vantrel", "-c4", "-p", "l.com", "bios.bin"},
                     "vantrel: unexpected argument \"bios.bin\"" + help_pointer},
        refused_case{{"vantrel", "-o", "5", "-"},
                     "vantrel: unexpected argument \"-\"" + help_pointer},
        refused_case{{"vantrel", "stray", "-h"},
                     "vantrel: unexpected argument \"stray\"" + help_pointer},
        // -o and -b: text left after the number would be dropped, and the board flashed at
        // another offset (1C0000 without its 0x is 1) or speed
        refused_case{{"vantrel", "-o", "1C0000"}, bad_offset("1C0000")},
        refused_case{{"vantrel", "-o0x1C0000z"}, bad_offset("0x1C0000z")},
        refused_case{{"vantrel", "-o", "08"}, bad_offset("08")},
        refused_case{{"vantrel", "-o", "2M,,"}, bad_offset("2M,,")},
        refused_case{{"vantrel", "-o", "x"}, bad_offset("x")},
        refused_case{{"vantrel", "-o", ""}, bad_offset("")},
        refused_case{{"vantrel", "-o", " "}, bad_offset(" ")},
        refused_case{{"vantrel", "-o", "1\x1b[2J"}, bad_offset("1\\x1B[2J")},
        refused_case{{"vantrel", "-o", "1C0000", "-o", "0x1C0000"}, bad_offset("1C0000")},
        refused_case{{"vantrel", "-b", "115x"}, bad_speed},
        refused_case{{"vantrel", "-b96,96"}, bad_speed},
        refused_case{{"vantrel", "-b", ""}, bad_speed},
        // -t: a whole number of seconds, 0 to a day
        refused_case{{"vantrel", "-t", "abc"}, bad_wait("abc")},
        refused_case{{"vantrel", "-t", ""}, bad_wait("")},
        refused_case{{"vantrel", "-t", "-1"}, bad_wait("-1")},
        refused_case{{"vantrel", "-t", "4g"}, bad_wait("4g")},
        refused_case{{"vantrel", "-t", "2k"}, bad_wait("2k")},
        refused_case{{"vantrel", "-t", "1e3"}, bad_wait("1e3")},
        refused_case{{"vantrel", "-t", "86401"}, bad_wait("86401")},
        refused_case{{"vantrel", "-t99999999999"}, bad_wait("99999999999")},
        // --tag KEY=VALUE, --batch ID, --label TEXT
        refused_case{{"vantrel", "--tag", "station"}, bad_tag_form("station")},
        refused_case{{"vantrel", "--tag", ""}, bad_tag_form("")},
        refused_case{{"vantrel", "--tag="}, bad_tag_form("")},
        refused_case{{"vantrel", "--tag"}, "vantrel: --tag needs a value\n"},
        refused_case{{"vantrel", "--tag", "=3"}, bad_tag_key("=3")},
        refused_case{{"vantrel", "--tag", "work order=1"}, bad_tag_key("work order=1")},
        refused_case{{"vantrel", "--tag", "st\xC3\xA4tion=1"}, bad_tag_key("st\xC3\xA4tion=1")},
        refused_case{{"vantrel", "--tag", std::string(65, 'k') + "=1"},
                     bad_tag_key(std::string(65, 'k') + "=1")},
        refused_case{{"vantrel", "--tag", "lot=a\tb"}, bad_tag_value("lot=a\\x09b")},
        refused_case{{"vantrel", "--tag", "lot=\x1b[2J"}, bad_tag_value("lot=\\x1B[2J")},
        refused_case{{"vantrel", "--tag", "lot=" + std::string(257, 'v')},
                     bad_tag_value("lot=" + std::string(257, 'v'))},
        refused_case{{"vantrel", "--batch", ""}, bad_batch("")},
        refused_case{{"vantrel", "--batch", "lot 7"}, bad_batch("lot 7")},
        refused_case{{"vantrel", "--batch", "b\xC3\xA4"}, bad_batch("b\xC3\xA4")},
        refused_case{{"vantrel", "--batch", std::string(65, 'b')}, bad_batch(std::string(65, 'b'))},
        refused_case{{"vantrel", "--batch"}, "vantrel: --batch needs a value\n"},
        refused_case{{"vantrel", "--label="}, bad_label("")},
        refused_case{{"vantrel", "--label", "a\nb"}, bad_label("a\\x0Ab")},
        refused_case{{"vantrel", "--label", "a\x7f"}, bad_label("a\\x7F")},
        refused_case{{"vantrel", "--label", std::string(257, 'l')},
                     bad_label(std::string(257, 'l'))},
        refused_case{{"vantrel", "--label"}, "vantrel: --label needs a value\n"},
        // --set-latency takes no value, and the Linux driver sets its latency itself
        refused_case{{"vantrel", "-c", "COM3", "--set-latency=1"},
                     "vantrel: --set-latency takes no value\n"},
        refused_case{{"vantrel", "-c", "COM3", "--set-latency"},
                     "vantrel: --set-latency is for Windows: the Linux driver sets low latency by "
                     "itself\n"}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

// The help as a table: the eight historical pieces first and unchanged, then every option the
// parser takes, each on a line of its own with its description in one column, no line wider
// than a terminal.
TEST(HelpText, HistoricalPiecesThenEveryOptionAligned) {
    // Checks the format of the help text, not its exact words: the old pieces unchanged, then an
    // aligned table of options.
    parsed p;
    parse({"vantrel", "--help"}, p);
    // The original help must come first, byte for byte. An ASSERT is used because the offsets
    // below depend on it.
    ASSERT_EQ(p.console.substr(0, help_pieces.size()), help_pieces);
    const std::string added = p.console.substr(help_pieces.size());
    // The added part must start with a blank line, which the loop below skips by starting at index
    // 1.
    ASSERT_EQ(added.substr(0, 1), "\n") << "a blank line after the example";
    std::vector<std::string> lines;
    // Cuts the rest into lines without their newlines. A final line with no newline stops the
    // test.
    for (std::size_t at = 1; at < added.size();) {
        const std::size_t end = added.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the help ends with a line end";
        lines.push_back(added.substr(at, end - at));
        at = end + 1;
    }
    // The column where every description starts, e.g. "  -c PORT" padded with blanks out to index
    // 24.
    constexpr std::size_t column = 24;
    std::string options;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Each line is at most 80 columns and has no tabs, so the alignment holds in any terminal.
        EXPECT_LE(line.size(), 80u);
        EXPECT_EQ(line.find('\t'), std::string::npos);
        // Asserted before indexing, so line[column] and line[column - 2] are in range.
        ASSERT_GT(line.size(), column);
        // The description starts exactly at index 24, with at least two blanks before it, so an
        // option name can never run into its text.
        EXPECT_NE(line[column], ' ') << "the description starts in its column";
        EXPECT_EQ(line[column - 1], ' ');
        EXPECT_EQ(line[column - 2], ' ') << "two blanks at least after the option";
        // Lines starting "  -" are option lines. Their option text runs from index 2 to the first
        // double blank: "  -l, --list            List" yields "-l, --list".
        if (line.rfind("  -", 0) == 0) {
            options += line.substr(2, line.find("  ", 2) - 2) + " ";
        } else {
            // Any other line continues a description and must be indented exactly to the column.
            EXPECT_EQ(line.find_first_not_of(' '), column) << "a continuation line";
        }
    }
    // Each required entry is searched for with a trailing blank, so "--help" matches only a whole
    // entry and not a longer option that starts with it.
    for (const char* option :
         {"-c PORT", "-t SECONDS", "-l, --list", "--log FILE", "--events FD", "--tag KEY=VALUE",
          "--batch ID", "--label TEXT", "--color WHEN", "--help", "--version"}) {
        EXPECT_NE(options.find(std::string(option) + " "), std::string::npos) << option;
    }
}

// --color: when the verdict, the failures and the warnings are coloured; a value that is not
// one of the three words is one line and exit 2.
struct colour_case {
    // The command line given to the parser.
    std::vector<std::string> words;
    // Expected outcome: go_on for auto, always or never, and stop_error otherwise.
    R result;
    // Expected colour setting; it is compared only on go_on.
    serial::colour_when when;
    // Exact console text; it is empty for every go_on row.
    std::string console;
};

// Prints the words joined by blanks for a failing instance.
void PrintTo(const colour_case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Checks the --color option and its refusals.
class ColourOption : public ::testing::TestWithParam<colour_case> {};

// The console is compared for every row, and the colour setting only when the parse goes on.
TEST_P(ColourOption, Parsed) {
    parsed p;
    parse(GetParam().words, p);
    EXPECT_EQ(p.result, GetParam().result);
    EXPECT_EQ(p.console, GetParam().console);
    if (GetParam().result == R::go_on) {
        EXPECT_EQ(p.settings.colour, GetParam().when);
    }
}

using W = serial::colour_when;
// Expected refusal of a --color value other than the three words, with the value as echoed.
std::string bad_colour(const std::string& shown) {
    return "vantrel: --color \"" + shown + "\" is not auto, always or never\n";
}

// With no --color the setting is automatic, and the word "auto" maps to it. A later --color wins.
// "--color -p" takes -p as the value and refuses it. "--color=" is refused as a bad value, while a
// bare --color is refused as missing one.
INSTANTIATE_TEST_SUITE_P(
    Values, ColourOption,
    ::testing::Values(
        colour_case{{"vantrel"}, R::go_on, W::automatic, ""},
        colour_case{{"vantrel", "--color=always"}, R::go_on, W::always, ""},
        colour_case{{"vantrel", "--color", "never"}, R::go_on, W::never, ""},
        colour_case{{"vantrel", "--color=never", "--color", "auto"}, R::go_on, W::automatic, ""},
        colour_case{{"vantrel", "--color=yes"}, R::stop_error, W::automatic, bad_colour("yes")},
        colour_case{{"vantrel", "--color="}, R::stop_error, W::automatic, bad_colour("")},
        colour_case{{"vantrel", "--color", "-p"}, R::stop_error, W::automatic, bad_colour("-p")},
        colour_case{
            {"vantrel", "--color=\x1b[2J"}, R::stop_error, W::automatic, bad_colour("\\x1B[2J")},
        colour_case{{"vantrel", "--color"},
                    R::stop_error,
                    W::automatic,
                    "\noption --color needs a value.\n\n"}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

// With argc 0 not even argv[0] exists. The parser must refuse rather than read past the null
// entry.
TEST(ParseCommandLineEmpty, NoProgramNameIsAnError) {
    parsed p;
    parse({}, p);
    EXPECT_EQ(p.result, R::stop_error);
    EXPECT_EQ(p.console, "\nprogram required parameters(1)\n\n");
}

// The serial-number options: each value checked where it enters, and the options as a whole.
const std::string serial_base = "--serial-ledger=l.jsonl";
// Runs through the same Settings test. Only the port, files, offset and speed are compared, so the
// go_on rows check that the serial options are accepted, not the values stored. The refusals show
// the checks across options: any --serial-* needs --serial-at; --serial-at needs a format and a
// ledger; --serial-start conflicts with --serial-list; a %s format needs --serial-list. A bare
// --serial-ledger and an empty "--serial-ledger=" get different messages.
INSTANTIATE_TEST_SUITE_P(
    SerialOptions, ParseCommandLine,
    ::testing::Values(
        line_case{{"vantrel", "--serial-at", "0x100", "--serial-format", "SN%06u", serial_base},
                  R::go_on,
                  "COM1",
                  "-",
                  "-",
                  0,
                  4,
                  ""},
        line_case{{"vantrel", "--serial-at=0x100", "--serial-format=u32be", serial_base,
                   "--serial-list", "macs.txt", "--serial-warn", "10"},
                  R::go_on,
                  "COM1",
                  "-",
                  "-",
                  0,
                  4,
                  ""},
        line_case{{"vantrel", "--serial-at", "0x10g"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-at \"0x10g\" is not a flash address (a number of up to 32 "
                  "bits, 0x for hexadecimal)\n"},
        line_case{{"vantrel", "--serial-format", "SN%lu"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-format \"SN%lu\": a conversion must be %u, %d, %x, %X, %o "
                  "or %s, with an optional 0 flag and width\n"},
        line_case{{"vantrel", "--serial-start", "-1"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-start \"-1\" is not a whole number of up to 64 bits\n"},
        line_case{{"vantrel", "--serial-ledger"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-ledger needs a value\n"},
        line_case{{"vantrel", "--serial-ledger="},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-ledger needs a file name\n"},
        line_case{{"vantrel", "--serial-format", "u16le"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: the --serial-* options need --serial-at ADDR\n"},
        line_case{{"vantrel", "--serial-at", "0x100", serial_base},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-at needs --serial-format FMT\n"},
        line_case{{"vantrel", "--serial-at", "0x100", "--serial-format", "u16le"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-at needs --serial-ledger FILE\n"},
        line_case{{"vantrel", "--serial-at", "0x100", "--serial-format", "u16le", serial_base,
                   "--serial-list", "m.txt", "--serial-start", "1"},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-start is for the ledger's counter, not with --serial-list\n"},
        line_case{{"vantrel", "--serial-at", "0x100", "--serial-format", "MAC %s", serial_base},
                  R::stop_error,
                  "",
                  "",
                  "",
                  0,
                  0,
                  "vantrel: --serial-format with %s needs --serial-list FILE\n"}),
    [](const auto& info) { return test::case_name(info.param.words, info.index); });

} // namespace
