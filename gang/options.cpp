/*
 * Turns the command line into gang_options with getopt_long, and refuses, before any run starts,
 * what a run would refuse. vantrel's short options and its long options are kept in vantrel_args
 * in the order given. The gang's own options fill their fields through take_long, and every bare
 * word becomes a port or, with --watch, a pattern. After the loop the checks run in turn: --watch
 * against --all, the patterns' shape, each port's name through choose_port, duplicates, ports
 * against --all, no port at all, and last vantrel_refusal over the words of a run.
 */
#include "options.h"

#include "platform/watch.h"
#include "ports/port_choice.h"
#include "vantrel_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <set>

#ifndef ORLIK_GANG_VERSION
// The build may define the version; without it, --version prints this.
#define ORLIK_GANG_VERSION "0.0.0"
#endif

namespace gang {

const char usage_text[] =
    "usage: orlik-gang [vantrel options] PORT...\n"
    "       orlik-gang [vantrel options] --all\n"
    "       orlik-gang [vantrel options] --watch [PATTERN...]\n"
    "Flashes many Orlik boards at once, one vantrel run per port.\n"
    "Each PORT is named as vantrel -c names it: n or COMn, or a path that begins with\n"
    "/, ./ or ../ (/dev/ttyUSB0, ./b0); what vantrel would refuse stops the gang first.\n"
    "vantrel options, the same for every board:\n"
    "  -p LOADER  -d DATA  -o OFFSET  -b BAUD  -t SECONDS  --log FILE\n"
    "  --tag KEY=VALUE     (repeatable) given to every run for its record; each run's\n"
    "                      record also gets the gang's batch id and the board's label\n"
    "  --power-on SEQ  --power-off SEQ  --power-cmd CMD   the board's power, each run\n"
    "  --serial-at ADDR --serial-format FMT --serial-ledger FILE --serial-start N\n"
    "  --serial-list FILE --serial-warn N\n"
    "                      a serial number stamped for every board: the boards share\n"
    "                      the ledger, each takes its own value\n"
    "orlik-gang options:\n"
    "  --all               every USB serial port that vantrel -l lists and no process holds\n"
    "  --console-dir DIR   keep each board's console in DIR/<port name>.txt\n"
    "                      (default: a new folder named after the start time)\n"
    "  --watch             run until stopped (Ctrl-C, SIGTERM), flashing each board once\n"
    "                      as its port appears: every USB serial adapter, or with\n"
    "                      PATTERNs (globs of device paths, '/tmp/x/slot-*') the paths\n"
    "                      that match; on a terminal the key r retries the failed boards\n"
    "  --settle MS         --watch waits MS ms after a port appears (default 250)\n"
    "  --retry N           run a board again, up to N times, when its run failed before\n"
    "                      the loader was given any image (default 0); with --watch,\n"
    "                      after any failure while the board stays connected\n"
    "  --metrics FILE      keep the counts in FILE in the Prometheus text format,\n"
    "                      replaced whole on each change and every 10 s\n"
    "  --vantrel PATH      the vantrel to run (default: the one beside orlik-gang)\n"
    "  --color WHEN        colour per result: auto (on a terminal, unless NO_COLOR is\n"
    "                      set), always or never (default auto)\n"
    "  --ports-root DIR    --all and --watch look for USB ports in a tree under DIR\n"
    "                      instead of / (tests)\n"
    "  --help, --version\n"
    "On Windows --all takes every COM port the system lists, --watch polls that list\n"
    "(PATTERNs are COM names, 'COM*'), and a console file COMn.txt is COMn-console.txt.\n";

namespace {

// --retry's count: decimal digits only, at most max_retries.
constexpr long max_retries = 1000;
// strtol skips leading blanks and takes a sign, hence the first-digit test. "3" gives 3; "+3", "
// 3", "3x" and "1001" give nothing; errno catches a value past the range of long.
std::optional<int> retry_count(const char* text) {
    if (*text < '0' || *text > '9') {
        return std::nullopt; // strtol would take blanks and a sign
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value > max_retries) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// --settle's milliseconds: decimal digits only, at most a minute.
std::optional<int> settle_time(const char* text) {
    // The same checks as retry_count, with a cap of 60000 ms.
    if (*text < '0' || *text > '9') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value > 60000) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// A --watch pattern: an absolute path (or one from ./ or ../) whose folder has no wildcard, so
// that the folder is watched for the ports that come and go in it.
// Where the ports are the COM names of the system's list (Windows), a pattern is such a name
// with * and ? as wildcards: "COM*", "COM1?", "COM5".
std::string pattern_refusal(const std::string& pattern) {
    // Only letters, digits, * and ? pass, so a path or an empty pattern is refused here.
    if (platform::ports_are_polled) {
        if (pattern.empty() ||
            pattern.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789*?") != std::string::npos) {
            return "a --watch pattern is a COM port name with * and ? as wildcards (COM*), not " +
                   ports::printable(pattern);
        }
        return {};
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    const bool path =
        pattern.rfind("/", 0) == 0 || pattern.rfind("./", 0) == 0 || pattern.rfind("../", 0) == 0;
    if (!path) {
        return "a --watch pattern is a path that begins with /, ./ or ../, not " +
               ports::printable(pattern);
    }
    // The folder is everything before the last '/', which the prefix test guarantees:
    // "/tmp/x/slot-*" gives "/tmp/x", whose lack of wildcards lets it be watched as a whole.
    const std::string folder = pattern.substr(0, pattern.rfind('/'));
    if (folder.find_first_of("*?[") != std::string::npos) {
        return "a --watch pattern has its wildcards in the last part only, not " +
               ports::printable(pattern);
    }
    // "/tmp/x/" passes the folder test above with folder "/tmp/x", so a trailing slash is caught
    // here.
    if (pattern.back() == '/') {
        return "a --watch pattern names ports, not a folder: " + ports::printable(pattern);
    }
    return {};
}

// The ids start at 256, so they never clash with the short option letters, with 1 for a bare word,
// or with ':' and '?', which getopt_long also returns.
enum option_id : int {
    opt_all = 256,
    opt_help,
    opt_version,
    opt_log,
    opt_tag,
    opt_console_dir,
    opt_retry,
    opt_vantrel,
    opt_ports_root,
    opt_color,
    opt_watch,
    opt_settle,
    opt_metrics,
    opt_power_on,
    opt_power_off,
    opt_power_cmd,
    // vantrel's serial-number options, passed on to every run.
    opt_serial_at,
    opt_serial_format,
    opt_serial_ledger,
    opt_serial_list,
    opt_serial_start,
    opt_serial_warn,
};

// The ids are not indexes into this table; named_in_full finds a row by name and stops at the null
// entry.
const option option_table[] = {
    {"all", no_argument, nullptr, opt_all},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"log", required_argument, nullptr, opt_log},
    {"tag", required_argument, nullptr, opt_tag},
    {"console-dir", required_argument, nullptr, opt_console_dir},
    {"retry", required_argument, nullptr, opt_retry},
    {"vantrel", required_argument, nullptr, opt_vantrel},
    {"ports-root", required_argument, nullptr, opt_ports_root},
    {"color", required_argument, nullptr, opt_color},
    {"watch", no_argument, nullptr, opt_watch},
    {"settle", required_argument, nullptr, opt_settle},
    {"metrics", required_argument, nullptr, opt_metrics},
    {"power-on", required_argument, nullptr, opt_power_on},
    {"power-off", required_argument, nullptr, opt_power_off},
    {"power-cmd", required_argument, nullptr, opt_power_cmd},
    {"serial-at", required_argument, nullptr, opt_serial_at},
    {"serial-format", required_argument, nullptr, opt_serial_format},
    {"serial-ledger", required_argument, nullptr, opt_serial_ledger},
    {"serial-list", required_argument, nullptr, opt_serial_list},
    {"serial-start", required_argument, nullptr, opt_serial_start},
    {"serial-warn", required_argument, nullptr, opt_serial_warn},
    {nullptr, 0, nullptr, 0},
};

// '-': every word in order, a port as the option 1; ':': a missing value is told apart.
// p, d, o, b and t are vantrel's, passed on.
constexpr const char* short_options = "-:p:d:o:b:t:";

// The long option that the word names in full ("--con" is no --console-dir), or -1.
int named_in_full(const std::string& word) {
    // Without '=', find gives npos and the length wraps to "the rest", so "--console-dir=x" and
    // "--console-dir" both give "console-dir". getopt_long accepts unambiguous prefixes, and this
    // exact match is what lets the caller refuse them.
    const std::string name = word.substr(2, word.find('=') - 2);
    for (int i = 0; option_table[i].name != nullptr; ++i) {
        if (name == option_table[i].name) {
            return i;
        }
    }
    return -1;
}

// One long option's value into options; false with the error.
bool take_long(int id, const char* name, const char* value, gang_options& options,
               std::string& error) {
    // Catches "--log=" and an empty word given as the value, which getopt_long accepts.
    if (*value == '\0') {
        error = std::string("option --") + name + " needs a value";
        return false;
    }
    switch (id) {
    case opt_log:
    case opt_tag:
    case opt_power_on:
    case opt_power_off:
    case opt_power_cmd:
    case opt_serial_at:
    case opt_serial_format:
    case opt_serial_ledger:
    case opt_serial_list:
    case opt_serial_start:
    case opt_serial_warn:
        // vantrel's own parser judges these below, with the rest of each run's words.
        options.vantrel_args.insert(options.vantrel_args.end(), {std::string("--") + name, value});
        return true;
    case opt_color: {
        const std::string when = value;
        if (when == "auto") {
            options.colour = colour_choice::automatic;
        } else if (when == "always") {
            options.colour = colour_choice::always;
        } else if (when == "never") {
            options.colour = colour_choice::never;
        } else {
            error = "--color needs auto, always or never, not " + ports::printable(when);
            return false;
        }
        return true;
    }
    case opt_console_dir:
        options.console_dir = value;
        return true;
    case opt_retry: {
        const std::optional<int> count = retry_count(value);
        if (!count) {
            error = std::string("--retry needs a number of runs, not ") + value;
            return false;
        }
        options.retries = *count;
        return true;
    }
    case opt_vantrel:
        options.vantrel = value;
        return true;
    case opt_settle: {
        const std::optional<int> ms = settle_time(value);
        if (!ms) {
            error = std::string("--settle needs a number of milliseconds up to 60000, not ") +
                    ports::printable(value);
            return false;
        }
        options.settle_ms = *ms;
        return true;
    }
    case opt_metrics:
        options.metrics = value;
        return true;
    // Of the long options with a value, --ports-root is the only one not named above.
    default:
        options.ports_root = value;
        return true;
    }
}

} // namespace

bool use_colour(colour_choice choice, const char* no_colour, bool terminal) {
    switch (choice) {
    case colour_choice::always:
        return true;
    case colour_choice::never:
        return false;
    case colour_choice::automatic:
        break;
    }
    // automatic: colour only on a terminal, and only when NO_COLOR is unset or set to nothing.
    return terminal && (no_colour == nullptr || *no_colour == '\0');
}

std::string make_batch_id(std::time_t when, unsigned chance) {
    const std::tm* utc = std::gmtime(&when); // the gang has one thread
    char id[40];
    // strftime returns the length it wrote, so the suffix goes right after the UTC stamp. Only the
    // low 16 bits of chance show, as four hex digits: 0x12345 gives "-2345".
    const std::size_t n = std::strftime(id, sizeof id, "%Y%m%dT%H%M%SZ", utc);
    std::snprintf(id + n, sizeof id - n, "-%04x", chance & 0xFFFFu);
    return id;
}

parse_outcome parse_command_line(int argc, char** argv, gang_options& options, std::string& error) {
    options = gang_options{};
    // With glibc, an optind of 0 makes getopt_long start over completely, so a second call parses
    // afresh. With opterr at 0 it prints nothing, and each error is worded below.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The index of the word getopt_long is about to read. optind is 0 before the first call,
        // when that word is argv[1].
        const int at = optind == 0 ? 1 : optind;
        const int id = getopt_long(argc, argv, short_options, option_table, nullptr);
        // With '-' leading the short options, bare words come back as id 1, so -1 with words left
        // means getopt_long stopped at "--", which is refused.
        if (id == -1) {
            if (at < argc) {
                error = std::string("unknown option ") + argv[at]; // "--"
                return parse_outcome::stop_error;
            }
            break;
        }
        const std::string word = argv[at];
        if (id == 1) {
            options.ports.push_back(optarg);
            continue;
        }
        // An unknown long word, and a prefix getopt_long would accept, are refused here before the
        // ':' and '?' cases. This also makes index valid for any long word below.
        const bool is_long = word.rfind("--", 0) == 0;
        const int index = is_long ? named_in_full(word) : -1;
        if (is_long && index < 0) {
            error = "unknown option " + word;
            return parse_outcome::stop_error;
        }
        // The leading ':' in short_options makes a missing value return ':' rather than '?';
        // optopt then holds the short letter.
        if (id == ':') {
            error = is_long
                        ? "option --" + std::string(option_table[index].name) + " needs a value"
                        : "option -" + std::string(1, static_cast<char>(optopt)) + " needs a value";
            return parse_outcome::stop_error;
        }
        if (id == '?') {
            // vantrel names its port with -c, so an unknown -c gets a hint instead of the plain
            // refusal.
            error = !is_long && optopt == 'c' ? "the ports are named without -c: orlik-gang "
                                                "[options] PORT..."
                                              : "unknown option " + word;
            return parse_outcome::stop_error;
        }
        switch (id) {
        case opt_help:
            std::fputs(usage_text, stdout);
            return parse_outcome::stop_success;
        case opt_version:
            std::printf("orlik-gang %s\n", ORLIK_GANG_VERSION);
            return parse_outcome::stop_success;
        case opt_all:
            options.all = true;
            break;
        case opt_watch:
            options.watch = true;
            break;
        case 'p':
        case 'd':
        case 'o':
        case 'b':
        case 't':
            // Kept as the option and its value, two words, in command-line order.
            options.vantrel_args.insert(options.vantrel_args.end(),
                                        {std::string("-") + static_cast<char>(id), optarg});
            break;
        default:
            // Every short id is handled above, so an id that reaches here came from a long word
            // and index is valid.
            if (!take_long(id, option_table[index].name, optarg, options, error)) {
                return parse_outcome::stop_error;
            }
            break;
        }
    }
    // These checks come after the loop, so the order in which the options were given does not
    // matter.
    if (options.watch && options.all) {
        error = "--watch watches every USB serial port without --all";
        return parse_outcome::stop_error;
    }
    if (options.watch) {
        for (const auto& pattern : options.ports) {
            if (std::string refusal = pattern_refusal(pattern); !refusal.empty()) {
                error = std::move(refusal);
                return parse_outcome::stop_error;
            }
        }
    }
    // Each port is named as vantrel -c names it ("4" is COM4), and that name is what its run is
    // given: the gang and vantrel never read one word as two ports.
    for (auto& port : options.ports) {
        if (options.watch) {
            break; // patterns, not ports
        }
        // The port is replaced by the chosen name, so the duplicate check below compares the names
        // the runs are given, not the words as typed.
        const ports::port_choice choice = ports::choose_port(port.c_str(), "");
        if (!choice.refusal.empty()) {
            error = choice.refusal;
            return parse_outcome::stop_error;
        }
        port = choice.name;
    }
    std::set<std::string> seen;
    for (const auto& port : options.ports) {
        if (options.watch) {
            break; // two patterns may well match the same ports
        }
        if (!seen.insert(port).second) {
            error = "the port " + ports::printable(port) + " is named twice";
            return parse_outcome::stop_error;
        }
    }
    if (options.all && !options.ports.empty()) {
        error = "name the ports or give --all, not both";
        return parse_outcome::stop_error;
    }
    if (!options.all && !options.watch && options.ports.empty()) {
        error = "no port named (orlik-gang --help)";
        return parse_outcome::stop_error;
    }
    // vantrel's own parser judges the words every run would get, so that a value it refuses
    // (-b 77, -t abc) stops the gang before any run starts. The ports --all finds are device
    // paths, which vantrel takes; COM1 stands in for them.
    const std::vector<std::string> ports =
        options.all || options.watch ? std::vector<std::string>{"COM1"} : options.ports;
    // Each named port is checked with the same words a run gets, batch and label included, so a
    // refused combination stops the gang here.
    for (const auto& port : ports) {
        std::vector<std::string> words{"vantrel", "-c", port};
        words.insert(words.end(), options.vantrel_args.begin(), options.vantrel_args.end());
        words.insert(words.end(), {"--batch", make_batch_id(0, 0), "--label", "board"});
        words.insert(words.end(), {"--events", "3"});
        if (const std::string refusal = vantrel_refusal(words); !refusal.empty()) {
            error = "vantrel would refuse every run: " + refusal;
            return parse_outcome::stop_error;
        }
    }
    return parse_outcome::go_on;
}

} // namespace gang
