/*
 * Reads vantrel's argv into run_settings and tells the caller, through parse_outcome, how to go
 * on: carry on with the settings, stop with success (help, version), stop with an error, list the
 * ports, or set the latency timer. parse_command_line resets the settings and walks the words
 * once. It hands words that begin with "--" to parse_long_option and handles the one-letter
 * options itself, taking each value either glued to the letter or from the next word. Each value
 * is checked as it enters and is echoed through ports::printable when refused. The serial options
 * are checked as a whole only after the last word, and --set-latency ends the parse with its own
 * checks instead.
 */
#include "run/command_line.h"

#include "platform/latency.h"
#include "ports/port_choice.h"
#include "run/numbers.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace run {

namespace {

// The options added to the eight pieces of the historical help, one row each: the option with
// its value, and what it does (a '\n' goes on in the description's column).
struct help_row {
    const char* option;
    const char* text;
};

// The longest option text, --serial-ledger FILE, has 20 characters, inside the 22 the column
// leaves after its two leading blanks, so every description starts at the same column.
constexpr help_row added_options[] = {
    {"-c PORT", "n or COMn (the n-th serial port), \\\\.\\COMn, or a\n"
                "device path (/dev/ttyUSB0, ./b0)"},
    {"-t SECONDS", "Longest wait in silence for the board, 0 to 86400\n"
                   "(default 120, 0: no limit)"},
    {"-l, --list", "List the serial ports"},
    {"--log FILE", "Append a record of the run to FILE, one JSON line\n"
                   "per run"},
    {"--events FD", "Write the run's progress to descriptor FD, one JSON line\n"
                    "per event"},
    {"--tag KEY=VALUE", "A member of the run record's tags (station, operator,\n"
                        "lot); repeatable"},
    {"--batch ID", "The run record's batch: the id that ties the runs of\n"
                   "one gang together"},
    {"--label TEXT", "The run record's label: the board's name in its gang"},
    {"--color WHEN", "Colour the verdict, failures and warnings: auto (on a\n"
                     "terminal, unless NO_COLOR is set; the default), always\n"
                     "or never; also --color=WHEN"},
    {"--power-on SEQ", "After the port is set to 9600, before the monitor:\n"
                       "steps on the modem lines, separated by '|': D0/D1\n"
                       "DTR clear/set, R0/R1 RTS clear/set, B<ms> a break,\n"
                       "W<ms> a wait (ms 0 to 60000); e.g. 'R0|W300|R1|W200'"},
    {"--power-off SEQ", "The same steps on every way out after a power-on"},
    {"--power-cmd CMD", "Run CMD through the shell to switch the power, with\n"
                        "VANTREL_PORT and VANTREL_POWER=on|off set; its output\n"
                        "goes to standard error, an exit status other than 0\n"
                        "fails (at power-on: exit 1), over 10 s it is killed"},
    {"--serial-at ADDR", "Stamp a serial number into the bytes sent at flash\n"
                         "address ADDR (the data file is not changed)"},
    {"--serial-format FMT", "u16le, u32le, u32be, u64le, or a text with one\n"
                            "conversion: %u %d %x %X %o (0 flag, width) or %s;\n"
                            "%% a percent sign, \\0 a zero byte"},
    {"--serial-ledger FILE", "The JSON Lines ledger of values taken and results"},
    {"--serial-start N", "The first value of a ledger without any"},
    {"--serial-list FILE", "Take the values from FILE, one a line, in order"},
    {"--serial-warn N", "Warn when fewer than N values remain"},
    {"--set-latency", "Windows: set the -c port's FTDI latency timer to 1 ms\n"
                      "(as administrator), then replug the adapter"},
    {"--help", "This help (also -h)"},
    {"--version", "The version"},
};

// The column of the added options' descriptions: room for the longest option with its value
// (--tag KEY=VALUE and the like) and two blanks.
constexpr int help_text_column = 24;

void print_help(serial::console& out) {
    // The historical help, piece by piece, as operators and their scripts know it.
    out.print("\nTerminal for programming flash of Orlik.\n\n");
    // Tabs here, unlike the added rows, so these lines keep the layout operators already know.
    out.print("\t-c\tSerial port number\n");
    out.print("\t-p\tName of loader\n");
    out.print("\t-o\tOffset in flash (default 0x0)\n");
    out.print("\t-d\tFile name of data\n");
    out.print("\t-b\tBaud rate 96/19/38/56/115 (default 115)\n");
    out.print("\t-h\tHelp\n\n");
    out.print("Example: vantrel -c4 -p loadbios.com -d bios.bin -o 0x1C0000\n");
    // The options added since, in one column of blanks (no tabs, so that every terminal shows
    // them aligned).
    out.print("\n");
    for (const help_row& row : added_options) {
        // Two blanks and the option padded to 22 characters bring the description to column 24.
        out.print("  %-*s", help_text_column - 2, row.option);
        // Each '\n' ends a printed line and pads the next one with 24 blanks; the last piece has
        // no '\n' and closes the row with its own newline. Example: the -t row prints its first
        // line after the option, then 24 blanks and "(default 120, 0: no limit)".
        for (const char* line = row.text;;) {
            const char* end = std::strchr(line, '\n');
            if (end == nullptr) {
                out.print("%s\n", line);
                break;
            }
            out.print("%.*s\n%*s", static_cast<int>(end - line), line, help_text_column, "");
            line = end + 1;
        }
    }
}

// Text the run record keeps as given: no control characters (C0 or DEL), so that it shows as
// it is wherever it is printed; other bytes (UTF-8 included) pass.
bool without_controls(std::string_view text) {
    // Checks bytes, not characters, so UTF-8 passes because all of its bytes are 0x80 or above. An
    // empty text also passes, which leaves length checks to the callers.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// parse_number read the whole value, from text to end: at least one digit, and nothing left
// after the number, its suffix and its comma.
bool whole_text_read(const char* text, const char* end) {
    // A text without a digit fails even when it was read to its end. If parse_number stops at the
    // 'C' of "1C0000", end points at 'C' rather than the terminator, so the check fails as well.
    bool digit = false;
    for (const char* p = text; p != end; ++p) {
        digit = digit || (*p >= '0' && *p <= '9');
    }
    return digit && *end == '\0';
}

bool is_key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// --tag KEY=VALUE, --batch ID, --label TEXT: checked here, where they enter. A tag whose key
// was given before takes the earlier one's place.
parse_outcome take_record_value(const char* option, const char* value, run_settings& settings,
                                serial::console& out) {
    // shown is the value as ports::printable gives it, used in every refusal message below.
    const std::string shown = ports::printable(value);
    const std::string_view text = value;
    if (std::strcmp(option, "tag") == 0) {
        // The first '=' splits the text, so the value may itself hold '=': "a=b=c" gives key a and
        // value b=c. An empty value after '=' is accepted.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            out.print("vantrel: --tag \"%s\" is not KEY=VALUE (for example --tag station=3)\n",
                      shown.c_str());
            return parse_outcome::stop_error;
        }
        const std::string_view key = text.substr(0, equals);
        const std::string_view tag_value = text.substr(equals + 1);
        bool key_ok = !key.empty() && key.size() <= max_tag_key;
        for (const char c : key) {
            key_ok = key_ok && is_key_character(c);
        }
        if (!key_ok) {
            out.print("vantrel: --tag \"%s\": the key must be 1 to %zu letters, digits, '_', '-' "
                      "or '.'\n",
                      shown.c_str(), max_tag_key);
            return parse_outcome::stop_error;
        }
        if (tag_value.size() > max_tag_value || !without_controls(tag_value)) {
            out.print("vantrel: --tag \"%s\": the value must be at most %zu bytes without control "
                      "characters\n",
                      shown.c_str(), max_tag_value);
            return parse_outcome::stop_error;
        }
        // A repeated key replaces the earlier value in its first position: --tag lot=1 --tag lot=2
        // leaves one tag, lot=2.
        for (run_tag& tag : settings.tags) {
            if (tag.key == key) {
                tag.value = tag_value;
                return parse_outcome::go_on;
            }
        }
        settings.tags.push_back({std::string(key), std::string(tag_value)});
        return parse_outcome::go_on;
    }
    if (std::strcmp(option, "batch") == 0) {
        // An id: printable ASCII without blanks, so that it is one word in any listing.
        bool ok = !text.empty() && text.size() <= max_batch;
        for (const char c : text) {
            // Printable ASCII from '!' to '~'. A byte from 0x80 up is refused whether char is
            // signed (it compares below ' ') or unsigned (it is not below 0x7F).
            ok = ok && c > ' ' && c < 0x7F;
        }
        if (!ok) {
            out.print("vantrel: --batch \"%s\" is not an id of 1 to %zu printable characters "
                      "without blanks\n",
                      shown.c_str(), max_batch);
            return parse_outcome::stop_error;
        }
        settings.batch = text;
        return parse_outcome::go_on;
    }
    // Only "label" gets this far, since parse_long_option passes one of three names. Unlike a
    // tag's value, an empty label is refused.
    if (text.empty() || text.size() > max_label || !without_controls(text)) {
        out.print("vantrel: --label \"%s\" is not a text of 1 to %zu bytes without control "
                  "characters\n",
                  shown.c_str(), max_label);
        return parse_outcome::stop_error;
    }
    settings.label = text;
    return parse_outcome::go_on;
}

// --serial-*: each value checked where it enters.
parse_outcome take_serial_value(std::string_view option, const char* value, serial_settings& serial,
                                serial::console& out) {
    const std::string shown = ports::printable(value);
    if (option == "serial-at") {
        const checked_number address = read_whole_number(value, false);
        // Any verdict other than valid refuses the address, so a partly read text is never taken
        // as an address.
        if (address.verdict != number_verdict::valid) {
            out.print("vantrel: --serial-at \"%s\" is not a flash address (a number of up to 32 "
                      "bits, 0x for hexadecimal)\n",
                      shown.c_str());
            return parse_outcome::stop_error;
        }
        serial.at = address.value;
    } else if (option == "serial-format") {
        const stamp::format_check check = stamp::read_format(value);
        if (!check.format) {
            out.print("vantrel: --serial-format \"%s\": %s\n", shown.c_str(),
                      check.refusal.c_str());
            return parse_outcome::stop_error;
        }
        serial.format = *check.format;
        // format_text keeps the raw text; check_serial_options takes a non-null format_text to
        // mean the option was given.
        serial.format_text = value;
    } else if (option == "serial-start" || option == "serial-warn") {
        // --serial-start and --serial-warn share this reading, and the option's name picks which
        // optional is set.
        const std::optional<std::uint64_t> number = stamp::read_value(value);
        if (!number) {
            out.print("vantrel: --%s \"%s\" is not a whole number of up to 64 bits\n",
                      std::string(option).c_str(), shown.c_str());
            return parse_outcome::stop_error;
        }
        (option == "serial-start" ? serial.start : serial.warn) = number;
    } else if (*value == '\0') {
        out.print("vantrel: --%s needs a file name\n", std::string(option).c_str());
        return parse_outcome::stop_error;
    } else {
        (option == "serial-ledger" ? serial.ledger : serial.list) = value;
    }
    return parse_outcome::go_on;
}

// The serial options as a whole: a stamp needs its format and ledger, and the other options
// need the stamp.
parse_outcome check_serial_options(const serial_settings& serial, serial::console& out) {
    // start and warn are optionals, and they count as given once they are set.
    const bool any = serial.format_text != nullptr || serial.ledger != nullptr ||
                     serial.list != nullptr || serial.start || serial.warn;
    const char* missing = nullptr;
    // Checked in order, and only the first need that is unmet is reported. Without --serial-at,
    // every other serial option is refused. With it, format and ledger are both required. A list
    // excludes --serial-start. A text format with %s takes its strings from a list.
    if (!serial.at && any) {
        missing = "the --serial-* options need --serial-at ADDR";
    } else if (serial.at && serial.format_text == nullptr) {
        missing = "--serial-at needs --serial-format FMT";
    } else if (serial.at && serial.ledger == nullptr) {
        missing = "--serial-at needs --serial-ledger FILE";
    } else if (serial.list != nullptr && serial.start) {
        missing = "--serial-start is for the ledger's counter, not with --serial-list";
    } else if (serial.at && serial.list == nullptr &&
               serial.format.kind == stamp::format_kind::text && serial.format.conversion == 's') {
        missing = "--serial-format with %s needs --serial-list FILE";
    }
    if (missing != nullptr) {
        out.print("vantrel: %s\n", missing);
        return parse_outcome::stop_error;
    }
    return parse_outcome::go_on;
}

// The one line for a word the command line has no place for.
parse_outcome refuse_word(const char* argument, serial::console& out) {
    out.print("vantrel: unexpected argument \"%s\" (vantrel --help lists the options)\n",
              ports::printable(argument).c_str());
    return parse_outcome::stop_error;
}

// The options of more than one letter: "--name" or "--name=value"; "--log", "--events" and
// "--color" also
// take the next argument as their value. An unknown one is an error, as GNU tools have it; a lone
// "--" is ignored (the tool takes no arguments besides its options, so it has nothing to end).
parse_outcome parse_long_option(int argc, char** argv, int& i, run_settings& settings,
                                serial::console& out) {
    const char* argument = argv[i];
    // name points past the "--", and length stops at any '='. Example: "--tag=lot=7" gives length
    // 3 and the name tag, with the value lot=7.
    const char* name = argument + 2;
    const char* equals = std::strchr(name, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    // Compares the whole name, not a prefix, so --lo is not --log.
    auto is = [&](const char* option) {
        return std::strlen(option) == length && std::strncmp(name, option, length) == 0;
    };
    // A name that is empty before any '=' is passed over: both "--" and "--=x" continue the parse.
    if (length == 0) {
        return parse_outcome::go_on;
    }
    if (is("color")) {
        // The value is the text after '=', or else the next word, which is consumed by advancing
        // i; the last word has no next word, so the value is null.
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) {
            out.print("\noption --color needs a value.\n\n");
            return parse_outcome::stop_error;
        }
        if (std::strcmp(value, "auto") == 0) {
            settings.colour = serial::colour_when::automatic;
        } else if (std::strcmp(value, "always") == 0) {
            settings.colour = serial::colour_when::always;
        } else if (std::strcmp(value, "never") == 0) {
            settings.colour = serial::colour_when::never;
        } else {
            out.print("vantrel: --color \"%s\" is not auto, always or never\n",
                      ports::printable(value).c_str());
            return parse_outcome::stop_error;
        }
        return parse_outcome::go_on;
    }
    if (is("log") || is("events")) {
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        // Unlike --color, these two also refuse an empty value such as "--log=".
        if (value == nullptr || *value == '\0') {
            out.print("\noption --%.*s needs a value.\n\n", static_cast<int>(length), name);
            return parse_outcome::stop_error;
        }
        if (is("log")) {
            settings.log_file = value;
            return parse_outcome::go_on;
        }
        // A descriptor number: decimal digits only, so that a file name given by mistake is
        // not taken for descriptor 0.
        long fd = 0;
        // The limit is checked before each digit is added, so 10000009 is the largest number
        // accepted, while 1000001 followed by any digit is refused. A sign or any other character
        // is refused at once.
        for (const char* c = value; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9' || fd > 1000000) {
                out.print("\noption --events needs a file descriptor number, not %s.\n\n", value);
                return parse_outcome::stop_error;
            }
            fd = fd * 10 + (*c - '0');
        }
        settings.events_fd = static_cast<int>(fd);
        return parse_outcome::go_on;
    }
    if (is("tag") || is("batch") || is("label")) {
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) {
            out.print("vantrel: --%.*s needs a value\n", static_cast<int>(length), name);
            return parse_outcome::stop_error;
        }
        // Only the three names get here, and take_record_value reaches the label branch when the
        // name is neither tag nor batch.
        return take_record_value(is("tag")     ? "tag"
                                 : is("batch") ? "batch"
                                               : "label",
                                 value, settings, out);
    }
    if (is("power-on") || is("power-off") || is("power-cmd")) {
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr || *value == '\0') {
            out.print("vantrel: --%.*s needs a value\n", static_cast<int>(length), name);
            return parse_outcome::stop_error;
        }
        // The command is kept as given; the on and off sequences are read by read_power_sequence,
        // and their text and steps are both kept.
        if (is("power-cmd")) {
            settings.power.command = value;
            return parse_outcome::go_on;
        }
        const sequence_reading reading = read_power_sequence(value);
        // A non-empty error from the reading refuses the option and is echoed through
        // ports::printable.
        if (!reading.error.empty()) {
            out.print("vantrel: --%.*s \"%s\": %s\n", static_cast<int>(length), name,
                      ports::printable(value).c_str(), ports::printable(reading.error).c_str());
            return parse_outcome::stop_error;
        }
        (is("power-on") ? settings.power.on_text : settings.power.off_text) = value;
        (is("power-on") ? settings.power.on_steps : settings.power.off_steps) = reading.steps;
        return parse_outcome::go_on;
    }
    // The six serial options share one way of reading their value; the name is passed to
    // take_serial_value without its dashes.
    for (const char* option : {"serial-at", "serial-format", "serial-ledger", "serial-list",
                               "serial-start", "serial-warn"}) {
        if (is(option)) {
            const char* value =
                equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr) {
                out.print("vantrel: --%s needs a value\n", option);
                return parse_outcome::stop_error;
            }
            return take_serial_value(option, value, settings.serial, out);
        }
    }
    // help, version and list accept no '=': "--help=x" falls through to the unknown-option
    // message.
    if (equals == nullptr && is("help")) {
        print_help(out);
        return parse_outcome::stop_success;
    }
    if (equals == nullptr && is("version")) {
        out.print("vantrel %s\n", tool_version);
        return parse_outcome::stop_success;
    }
    if (equals == nullptr && is("list")) {
        return parse_outcome::list_ports;
    }
    // --set-latency is refused at parse time on a platform where the timer cannot be set.
    if (is("set-latency")) {
        if (equals != nullptr) {
            out.print("vantrel: --set-latency takes no value\n");
            return parse_outcome::stop_error;
        }
        if (!platform::latency_timer_is_settable()) {
            out.print("vantrel: --set-latency is for Windows: the Linux driver sets low latency "
                      "by itself\n");
            return parse_outcome::stop_error;
        }
        settings.set_latency = true;
        return parse_outcome::go_on;
    }
    out.print("vantrel: unknown option %s (vantrel --help lists the options)\n",
              ports::printable(argument).c_str());
    return parse_outcome::stop_error;
}

} // namespace

void print_usage(serial::console& out) {
    out.print("Usage: vantrel -c PORT -p LOADER -d DATA [-o OFFSET] [-b SPEED]; vantrel --help "
              "lists the options.\n");
}

parse_outcome parse_command_line(int argc, char** argv, run_settings& settings,
                                 serial::console& out) {
    if (argc < 1) {
        out.print("\nprogram required parameters(1)\n\n");
        return parse_outcome::stop_error;
    }
    // Each call starts from the default settings, so nothing from an earlier parse remains.
    settings = run_settings{};
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Every word is an option or an option's value: a word of its own, "-" included, is a
        // slip (a file name without its -d), never passed over.
        if (argument[0] != '-' || argument[1] == '\0') {
            return refuse_word(argument, out);
        }
        const char letter = argument[1];
        if (letter == '-') {
            const parse_outcome result = parse_long_option(argc, argv, i, settings, out);
            if (result != parse_outcome::go_on) {
                return result;
            }
            continue;
        }
        // -h and -l end the parse at once, ignoring any letters after them in the same word and
        // every later word.
        if (letter == 'h') {
            print_help(out);
            return parse_outcome::stop_success;
        }
        if (letter == 'l') {
            return parse_outcome::list_ports;
        }
        if (letter != 'c' && letter != 'p' && letter != 'd' && letter != 'o' && letter != 'b' &&
            letter != 't') {
            const char option[3] = {'-', letter, '\0'};
            out.print("vantrel: unknown option %s (vantrel --help lists the options)\n",
                      ports::printable(option).c_str());
            return parse_outcome::stop_error;
        }
        // The value is the rest of this argument, or else the next argument.
        const char* value = argument + 2;
        // -c4 takes "4" and -c 4 takes the next word, even a word that begins with '-'.
        if (*value == '\0') {
            value = i + 1 < argc ? argv[++i] : nullptr;
        }
        // -p and -d keep the pointer as it is, null included when they are the last word; the
        // other letters need a value.
        if (letter == 'p' || letter == 'd') {
            (letter == 'p' ? settings.loader_file : settings.data_file) = value;
            continue;
        }
        if (value == nullptr) {
            out.print("\noption -%c needs a value.\n\n", letter);
            return parse_outcome::stop_error;
        }
        if (letter == 'c') {
            // port_given records that -c appeared, which --set-latency requires.
            settings.port_given = true;
            const ports::port_choice port = ports::choose_port(value, "-c ");
            if (!port.refusal.empty()) {
                out.print("vantrel: %s\n", port.refusal.c_str());
                return parse_outcome::stop_error;
            }
            // A name that names_port accepts is kept as the device, pointing into argv. Otherwise
            // the chosen COM name is copied into com_name, cut to its size, and device is cleared,
            // so of two -c options the later one wins.
            if (ports::names_port(value)) {
                settings.device = value;
            } else {
                std::snprintf(settings.com_name, sizeof settings.com_name, "%s", port.name.c_str());
                settings.device = nullptr;
            }
        } else if (letter == 'o') {
            // The number syntax stops at the first character that is not a digit of its base;
            // what is left after the suffix and the comma is refused, never dropped: -o 1C0000,
            // its 0x forgotten, would otherwise flash at offset 1.
            const char* const text = value;
            // parse_number moves value past what it read, while text keeps the start for the check
            // and for the message.
            settings.flash_offset = parse_number(value);
            if (!whole_text_read(text, value)) {
                out.print("vantrel: -o \"%s\" is not a flash offset: a number, decimal, octal "
                          "after 0 or hexadecimal after 0x (0x1C0000), then at most one suffix b, "
                          "k, m or g\n",
                          ports::printable(text).c_str());
                return parse_outcome::stop_error;
            }
        } else if (letter == 't') {
            // 0 is valid and means no limit; values above max_wait_limit_seconds are refused.
            const checked_number seconds = read_whole_number(value, false);
            if (seconds.verdict != number_verdict::valid ||
                seconds.value > max_wait_limit_seconds) {
                out.print("vantrel: -t \"%s\" is not a whole number of seconds from 0 to %u (0: no "
                          "limit)\n",
                          ports::printable(value).c_str(),
                          static_cast<unsigned>(max_wait_limit_seconds));
                return parse_outcome::stop_error;
            }
            settings.wait_limit_seconds = seconds.value;
        } else {
            const char* const text = value;
            const std::uint32_t code = parse_number(value);
            int index = -1;
            // -b 115x, like -b 9600, is no speed of the table.
            for (int k = 0; k < 5 && whole_text_read(text, value); ++k) {
                if (static_cast<std::uint32_t>(speed_table[k].code) == code) {
                    index = k;
                    break;
                }
            }
            if (index < 0) {
                out.print("\nerror baud rate.\n\n");
                return parse_outcome::stop_error;
            }
            settings.speed_index = index;
        }
    }
    // Checked after the last word, so the order of the options does not matter; a --set-latency
    // run skips the serial checks.
    if (settings.set_latency) {
        // The latency is set on the port named, never on the default one; nothing is flashed.
        if (!settings.port_given) {
            out.print("vantrel: --set-latency needs -c PORT\n");
            return parse_outcome::stop_error;
        }
        if (settings.loader_file != nullptr || settings.data_file != nullptr) {
            out.print("vantrel: --set-latency flashes nothing: leave out -p and -d\n");
            return parse_outcome::stop_error;
        }
        return parse_outcome::set_latency;
    }
    // The final check: go_on only when the serial options fit together.
    return check_serial_options(settings.serial, out);
}

} // namespace run
