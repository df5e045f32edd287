/*
 * Turns the command line into sim_options. parse_command_line walks the words with getopt_long
 * over option_table and refuses abbreviated names. It hands each option to take_option, which
 * checks the value with the number readers and stores it. It then copies the option's words as
 * written into the common list, or into the section of the last --board, so that board processes
 * can be started with them. check_line_options finally checks how --boards, --dir and --board fit
 * together and moves the sections into the many-boards plan. A problem prints one message on
 * standard error and yields stop_error; --help and --version yield stop_success.
 */
#include "options.h"

#include "faults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <limits>
#include <optional>
#include <type_traits>

#ifndef ORLIK_SIM_VERSION
// Used by --version when no version is defined for the build.
#define ORLIK_SIM_VERSION "0.0.0"
#endif

namespace sim {

// Printed to standard output by --help, and to standard error after an unknown option.
const char usage_text[] =
    "usage: orlik-sim [options]\n"
    "Serves a simulated Orlik board on a pseudo-terminal; prints the terminal's path first.\n"
    "  --link PATH         also make PATH a symbolic link to the terminal (removed at exit)\n"
    "  --flash FILE        flash contents: read at start if FILE exists, written at exit\n"
    "  --flash-size N      flash size (default 2M; 0x hex, k and m suffixes)\n"
    "  --segment HEX       download segment the monitor reports (default 2000)\n"
    "  --wire              model the line: each byte takes 10 bit times at the current speed\n"
    "  --erase-ms N        time of one 64 KiB block erase (default 0)\n"
    "  --busy-ms N         the loader's pause before a later image's offset request and\n"
    "                      before each start signal, as a busy board's (default 100)\n"
    "  --chatter N         the loader prints N bytes of text before its ready byte\n"
    "  --monitor-text HEX  the monitor sends these bytes (hexadecimal pairs) with its greeting\n"
    "  --loader-text HEX   the loader sends these bytes before its ready byte and after the\n"
    "                      final ESC\n"
    "  --report FILE       write the summary as JSON\n"
    "  --save-program FILE write the program received with YMODEM\n"
    "  --idle S            a session ends after S seconds of silence (default 30)\n"
    "  --sessions N        serve N sessions, 0 without end (default 1)\n"
    "  --timeout S         end the whole run after S seconds (exit code 3)\n"
    "  --seed N            seed of the fault choices (default 1)\n"
    "  --trace FILE        write every byte of both directions, timed, to FILE\n"
    "  --strict-loader     the loader refuses packets past the image it was told of\n"
    "  --power-file FILE   the board has power only while FILE says \"on\" (read every\n"
    "                      20 ms): until then it is silent and ignores its line; each\n"
    "                      power-on starts the monitor afresh at 9600, power-off ends\n"
    "                      the session and loses the loader\n"
    "faults:\n"
    "  --nak-packets F     refuse a fraction F of good packets with NAK\n"
    "  --nak-blocks F      refuse a fraction F of good YMODEM blocks with NAK\n"
    "  --corrupt-in F      corrupt a fraction F of the bytes from the tool (YMODEM and loader)\n"
    "  --drop-in F         drop a fraction F of the bytes from the tool\n"
    "  --corrupt-out F     corrupt a fraction F of the bytes to the tool\n"
    "  --drop-out F        drop a fraction F of the bytes to the tool\n"
    "  --silent-after N    the loader answers nothing after N packets\n"
    "  --fail-erase K      the erase of 64 KiB block K fails\n"
    "  --esc-at N          the loader aborts with ESC at the N-th packet\n"
    "  --decline           the loader declines (NAK instead of its ready ACK)\n"
    "  --mute-loader       the program started with g never answers (not this board's loader)\n"
    "  --no-prompt         the monitor never answers\n"
    "  --no-colon          the monitor answers once without a prompt, then falls silent\n"
    "  --dls-no-number     the monitor answers dls without a number\n"
    "  --answer-at-once    the loader answers without the pause of a busy board\n"
    "  --speed-mismatch    the monitor switches to another speed than the one asked\n"
    "  --drop-byte WHAT[@N]          lose one control byte of the loader's exchange\n"
    "  --damage-byte WHAT[@N]=BYTE   turn one control byte into BYTE (0x15, NAK, ...)\n"
    "      WHAT: ready offset-enq offset-ack size-enq size-ack start-ack erase-bel erase-ack\n"
    "      packet-ack packet-nak end-ack end-nak next-enq next-ack (from the board),\n"
    "      tool-next-enq tool-end-eot tool-end-01 tool-end-fe (from the tool)\n"
    "  --vanish-at PHASE[:N]         the board's end of the line goes away: monitor,\n"
    "      ymodem:N (block N), request:N, packet:N, end:N (the N-th end marker)\n"
    "a line of boards, one process each:\n"
    "  --boards N          serve N boards (1 to 64); prints the N absolute link paths, one a\n"
    "                      line, once every board's terminal exists. Board K has the terminal\n"
    "                      link DIR/board-K, flash file DIR/board-K.flash, report\n"
    "                      DIR/board-K.json, output DIR/board-K.log and the seed --seed + K - 1\n"
    "                      (no --link, --flash, --report). Exit code: the highest of the\n"
    "                      boards' (3 for a board ended by a signal)\n"
    "  --dir DIR           the boards' folder (made when missing)\n"
    "  --board K ...       the options after it, up to the next --board, for board K only\n"
    "                      (also --trace, --save-program)\n"
    "  --version, --help\n";

namespace {

// "1b63" -> {0x1B, 'c'}; false unless the text is whole pairs of hexadecimal digits.
bool parse_hex_bytes(const char* text, std::string& out) {
    // out is cleared first, so a refused text leaves it empty rather than holding an earlier
    // value.
    out.clear();
    const std::string digits = text;
    if (digits.empty() || digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    // Each pair becomes one byte. stoul cannot fail here, because every character was checked
    // above.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The one reader of the whole numbers: digits in base (0: C's notation, 0x hexadecimal and a
// leading 0 octal) from the first character on (no blank, no sign), at most most. Nothing may
// follow them, unless rest is given: it then points at what follows.
std::optional<std::uint64_t> unsigned_number(const char* text, int base, std::uint64_t most,
                                             const char** rest = nullptr) {
    // strtoull would skip leading blanks and accept a sign, so "-1" would wrap to a huge value.
    // Demanding a digit first (or, in base 16, a hexadecimal letter) rules out both.
    const bool digit_first =
        (*text >= '0' && *text <= '9') ||
        (base == 16 && ((*text >= 'a' && *text <= 'f') || (*text >= 'A' && *text <= 'F')));
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, base);
    // errno reports a value beyond unsigned long long. most then narrows the range to the caller's
    // limit, e.g. most 64 refuses "65".
    if (!digit_first || end == text || errno != 0 || value > most ||
        (rest == nullptr && *end != '\0')) {
        return std::nullopt;
    }
    // With rest, the caller takes over the check of what follows, as parse_size does for its k and
    // m suffixes.
    if (rest != nullptr) {
        *rest = end;
    }
    return value;
}

// A size: a number, then k or m (KiB, MiB); not 0, and at most 32 bits.
bool parse_size(const char* text, std::uint32_t& out) {
    const char* end = nullptr;
    // Base 0 lets a size be written as 0x200000 as well as 2m; the suffix is read by the lines
    // below.
    const std::optional<std::uint64_t> number = unsigned_number(text, 0, 0xFFFFFFFFu, &end);
    if (!number) {
        return false;
    }
    std::uint64_t value = *number;
    if (*end == 'k' || *end == 'K') {
        // Example: "2M" reads 2, shifts by 20 to 2097152 and moves end past the M. The shift is
        // done in 64 bits, so "4096m" reaches 2^32 intact and is refused below.
        value <<= 10;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        value <<= 20;
        ++end;
    }
    // Anything after one suffix is refused (so "2kk" fails at the second k), and so are a zero
    // size and a size past 32 bits.
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFFu) {
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// A board count or number: a whole decimal number from 1 to most, else 0.
long board_number(const char* text, long most) {
    // 0 doubles as the failure value, so "0" itself, text that is no number and a number above
    // most all give 0. Callers test for a result below 1.
    return static_cast<long>(
        unsigned_number(text, 10, static_cast<std::uint64_t>(most)).value_or(0));
}

// A decimal number (a fraction or seconds) from least to most, and nothing after it.
std::optional<double> real_number(const char* text, double least, double most) {
    // errno reports a value outside double's range, and isfinite refuses "inf" and "nan", which
    // strtod reads as numbers.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < least ||
        value > most) {
        return std::nullopt;
    }
    return value;
}

// What --boards, --dir and --board need of each other; their sections go to the plan.
parse_outcome check_line_options(sim_options& o) {
    many_boards_plan& line = o.line;
    // Without --boards, a --dir or any --board is an error, and the line fields are left unused.
    if (line.boards == 0) {
        if (o.dir_given || !o.sections.empty()) {
            std::fprintf(stderr, "orlik-sim: %s needs --boards\n",
                         o.dir_given ? "--dir" : "--board");
            return parse_outcome::stop_error;
        }
        return parse_outcome::go_on;
    }
    // An empty --dir is refused as if none were given.
    if (!o.dir_given || line.dir.empty()) {
        std::fprintf(stderr, "orlik-sim: --boards needs --dir\n");
        return parse_outcome::stop_error;
    }
    // refused holds the first option that cannot go with --boards: --link, --flash or --report
    // anywhere, or --trace, --save-program or --power-file before the first --board. The message
    // says which of the two rules was broken.
    if (!o.refused.empty()) {
        std::fprintf(stderr, "orlik-sim: %s does not go with --boards%s\n", o.refused.c_str(),
                     o.refused == "--trace" || o.refused == "--save-program" ||
                             o.refused == "--power-file"
                         ? " before the first --board"
                         : ": each board has its own in --dir");
        return parse_outcome::stop_error;
    }
    // With sections, the base seed was already taken at the first --board, so a --seed inside a
    // section changes only that board's own words. Without sections, the last --seed written is
    // the base.
    if (o.sections.empty()) {
        line.seed = o.seed;
    }
    // own gets one list per board, empty unless some --board names it; board_arguments reads board
    // K's list at K - 1.
    line.own.assign(static_cast<std::size_t>(line.boards), {});
    for (const auto& [k, args] : o.sections) {
        // A --board whose number failed to read was stored as 0 and is caught here along with
        // numbers past the count.
        if (k < 1 || k > line.boards) {
            std::fprintf(stderr, "orlik-sim: --board takes a board number from 1 to %d\n",
                         line.boards);
            return parse_outcome::stop_error;
        }
        // Several sections for the same K are joined in the order written.
        auto& own = line.own[static_cast<std::size_t>(k) - 1];
        own.insert(own.end(), args.begin(), args.end());
    }
    return parse_outcome::go_on;
}

// Ids start at 256, so none can equal a character getopt_long returns itself, such as '?' or ':'.
enum option_id : int {
    opt_help = 256,
    opt_version,
    opt_link,
    opt_flash,
    opt_flash_size,
    opt_segment,
    opt_wire,
    opt_erase_ms,
    opt_busy_ms,
    opt_chatter,
    opt_monitor_text,
    opt_loader_text,
    opt_report,
    opt_save_program,
    opt_idle,
    opt_sessions,
    opt_timeout,
    opt_seed,
    opt_trace,
    opt_power_file,
    opt_strict_loader,
    opt_nak_packets,
    opt_nak_blocks,
    opt_corrupt_in,
    opt_drop_in,
    opt_corrupt_out,
    opt_drop_out,
    opt_silent_after,
    opt_fail_erase,
    opt_esc_at,
    opt_decline,
    opt_mute_loader,
    opt_no_prompt,
    opt_no_colon,
    opt_dls_no_number,
    opt_answer_at_once,
    opt_speed_mismatch,
    opt_drop_byte,
    opt_damage_byte,
    opt_vanish_at,
    opt_boards,
    opt_dir,
    opt_board,
};

// getopt_long returns the id held in each entry's last field; the all-null entry ends the table.
const option option_table[] = {
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"link", required_argument, nullptr, opt_link},
    {"flash", required_argument, nullptr, opt_flash},
    {"flash-size", required_argument, nullptr, opt_flash_size},
    {"segment", required_argument, nullptr, opt_segment},
    {"wire", no_argument, nullptr, opt_wire},
    {"erase-ms", required_argument, nullptr, opt_erase_ms},
    {"busy-ms", required_argument, nullptr, opt_busy_ms},
    {"chatter", required_argument, nullptr, opt_chatter},
    {"monitor-text", required_argument, nullptr, opt_monitor_text},
    {"loader-text", required_argument, nullptr, opt_loader_text},
    {"report", required_argument, nullptr, opt_report},
    {"save-program", required_argument, nullptr, opt_save_program},
    {"idle", required_argument, nullptr, opt_idle},
    {"sessions", required_argument, nullptr, opt_sessions},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"seed", required_argument, nullptr, opt_seed},
    {"trace", required_argument, nullptr, opt_trace},
    {"power-file", required_argument, nullptr, opt_power_file},
    {"strict-loader", no_argument, nullptr, opt_strict_loader},
    {"nak-packets", required_argument, nullptr, opt_nak_packets},
    {"nak-blocks", required_argument, nullptr, opt_nak_blocks},
    {"corrupt-in", required_argument, nullptr, opt_corrupt_in},
    {"drop-in", required_argument, nullptr, opt_drop_in},
    {"corrupt-out", required_argument, nullptr, opt_corrupt_out},
    {"drop-out", required_argument, nullptr, opt_drop_out},
    {"silent-after", required_argument, nullptr, opt_silent_after},
    {"fail-erase", required_argument, nullptr, opt_fail_erase},
    {"esc-at", required_argument, nullptr, opt_esc_at},
    {"decline", no_argument, nullptr, opt_decline},
    {"mute-loader", no_argument, nullptr, opt_mute_loader},
    {"no-prompt", no_argument, nullptr, opt_no_prompt},
    {"no-colon", no_argument, nullptr, opt_no_colon},
    {"dls-no-number", no_argument, nullptr, opt_dls_no_number},
    {"answer-at-once", no_argument, nullptr, opt_answer_at_once},
    {"speed-mismatch", no_argument, nullptr, opt_speed_mismatch},
    {"drop-byte", required_argument, nullptr, opt_drop_byte},
    {"damage-byte", required_argument, nullptr, opt_damage_byte},
    {"vanish-at", required_argument, nullptr, opt_vanish_at},
    {"boards", required_argument, nullptr, opt_boards},
    {"dir", required_argument, nullptr, opt_dir},
    {"board", required_argument, nullptr, opt_board},
    {nullptr, 0, nullptr, 0},
};

// The word as written names the option in full ("--see" is no --seed).
bool named_in_full(const char* word, const char* name) {
    // getopt_long accepts unique abbreviations, and this check refuses them, while "--seed=7"
    // still passes through the '=' test. Since strncmp matched n characters, word[2 + n] is at
    // worst the terminator.
    const std::size_t n = std::strlen(name);
    return word[0] == '-' && word[1] == '-' && std::strncmp(word + 2, name, n) == 0 &&
           (word[2 + n] == '\0' || word[2 + n] == '=');
}

// Returns stop_error, so that a case can return its result directly.
parse_outcome refuse_value(const char* name, const char* what, const char* text) {
    std::fprintf(stderr, "orlik-sim: --%s takes %s, not %s\n", name, what, text);
    return parse_outcome::stop_error;
}

// The bounds given to whole: a value read in 64 bits is limited to these before whole casts it to
// its target.
constexpr long long most_int = std::numeric_limits<int>::max();
constexpr long long most_long = std::numeric_limits<long>::max();

// One option and its value into o; an error is said on standard error.
parse_outcome take_option(int id, const char* name, const char* word, const char* value,
                          sim_options& o) {
    // arg is the option's full name, used in messages and as the remembered refused option.
    const std::string arg = std::string("--") + name;
    // A whole number option: the value checked, then stored.
    auto whole = [&](auto& target, long long most) {
        // Base 0 means whole numbers may also be hexadecimal or octal, e.g. --erase-ms 0x10 is 16
        // and 010 is 8.
        const std::optional<std::uint64_t> n =
            unsigned_number(value, 0, static_cast<std::uint64_t>(most));
        if (!n) {
            return refuse_value(name, "a whole number from 0", value);
        }
        // The cast takes the target's own type, so one lambda serves fields of different integer
        // types.
        target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
        return parse_outcome::go_on;
    };
    auto fraction = [&](double& target) {
        // The bounds are inclusive, so 0 and 1 are both taken.
        const std::optional<double> f = real_number(value, 0, 1);
        if (!f) {
            return refuse_value(name, "a fraction from 0 to 1", value);
        }
        target = *f;
        return parse_outcome::go_on;
    };
    auto seconds = [&](double& target) {
        // Seconds are capped at 1e9, and a negative value is refused.
        const std::optional<double> s = real_number(value, 0, 1e9);
        if (!s) {
            return refuse_value(name, "a number of seconds", value);
        }
        target = *s;
        return parse_outcome::go_on;
    };
    // Keeps only the first such option, so the error names the earliest one written. Unlike
    // --trace below, this option counts even inside a --board section.
    auto first_refused = [&]() { o.refused = o.refused.empty() ? arg : o.refused; };
    switch (id) {
    case opt_help:
        std::fputs(usage_text, stdout);
        return parse_outcome::stop_success;
    case opt_version:
        std::printf("orlik-sim %s\n", ORLIK_SIM_VERSION);
        return parse_outcome::stop_success;
    case opt_link:
        o.link = value;
        first_refused();
        return parse_outcome::go_on;
    case opt_flash:
        o.flash_file = value;
        first_refused();
        return parse_outcome::go_on;
    case opt_report:
        o.report_file = value;
        first_refused();
        return parse_outcome::go_on;
    case opt_flash_size:
        // parse_size refuses 0 and sizes past 32 bits, as well as unknown suffixes.
        if (!parse_size(value, o.board.flash_size)) {
            std::fprintf(stderr, "orlik-sim: bad --flash-size\n");
            return parse_outcome::stop_error;
        }
        return parse_outcome::go_on;
    case opt_segment: {
        // Base 16, so --segment 2000 means 0x2000, the value the monitor prints for dls and
        // compares in yload and g.
        const std::optional<std::uint64_t> segment = unsigned_number(value, 16, 0xFFFFFFFFu);
        if (!segment) {
            return refuse_value(name, "a hexadecimal number of 32 bits", value);
        }
        o.board.segment = static_cast<std::uint32_t>(*segment);
        return parse_outcome::go_on;
    }
    case opt_wire:
        o.wire = true;
        return parse_outcome::go_on;
    case opt_erase_ms:
        return whole(o.board.erase_ms, most_int);
    case opt_busy_ms:
        return whole(o.board.busy_ms, most_int);
    case opt_chatter:
        return whole(o.board.chatter, most_int);
    case opt_monitor_text:
    case opt_loader_text:
        // Both texts share one reader, and the id picks the field it fills.
        if (!parse_hex_bytes(value,
                             id == opt_monitor_text ? o.board.monitor_text : o.board.loader_text)) {
            std::fprintf(stderr, "orlik-sim: %s takes pairs of hexadecimal digits\n", arg.c_str());
            return parse_outcome::stop_error;
        }
        return parse_outcome::go_on;
    case opt_power_file:
        // An empty name is refused here; the other file options take any text.
        if (*value == '\0') {
            std::fprintf(stderr, "orlik-sim: --power-file needs a file name\n");
            return parse_outcome::stop_error;
        }
        o.power_file = value;
        // It counts against --boards only before the first --board; inside a section it becomes
        // that board's own option.
        if (o.sections.empty() && o.refused.empty()) {
            o.refused = arg;
        }
        return parse_outcome::go_on;
    case opt_save_program:
    case opt_trace:
        (id == opt_trace ? o.trace_file : o.save_program) = value;
        if (o.sections.empty() && o.refused.empty()) {
            o.refused = arg;
        }
        return parse_outcome::go_on;
    case opt_idle:
        return seconds(o.idle);
    case opt_timeout:
        return seconds(o.timeout);
    case opt_sessions:
        return whole(o.sessions, most_long);
    case opt_seed: {
        // The seed takes the full 64-bit range. Under --boards, board K later gets seed + K - 1.
        const std::optional<std::uint64_t> seed =
            unsigned_number(value, 0, std::numeric_limits<std::uint64_t>::max());
        if (!seed) {
            return refuse_value(name, "a whole number from 0", value);
        }
        o.seed = *seed;
        return parse_outcome::go_on;
    }
    case opt_nak_packets:
        return fraction(o.board.nak_packets);
    case opt_nak_blocks:
        return fraction(o.board.nak_blocks);
    case opt_corrupt_in:
        return fraction(o.faults.corrupt_in);
    case opt_drop_in:
        return fraction(o.faults.drop_in);
    case opt_corrupt_out:
        return fraction(o.faults.corrupt_out);
    case opt_drop_out:
        return fraction(o.faults.drop_out);
    case opt_silent_after:
        return whole(o.board.silent_after, most_long);
    case opt_fail_erase:
        return whole(o.board.fail_erase, most_long);
    case opt_esc_at:
        return whole(o.board.esc_at, most_long);
    case opt_decline:
        o.board.decline = true;
        return parse_outcome::go_on;
    case opt_mute_loader:
        o.board.mute_loader = true;
        return parse_outcome::go_on;
    case opt_no_prompt:
        o.board.no_prompt = true;
        return parse_outcome::go_on;
    case opt_no_colon:
        o.board.no_colon = true;
        return parse_outcome::go_on;
    case opt_dls_no_number:
        o.board.dls_no_number = true;
        return parse_outcome::go_on;
    case opt_speed_mismatch:
        o.board.speed_mismatch = true;
        return parse_outcome::go_on;
    case opt_answer_at_once:
        o.board.answer_at_once = true;
        return parse_outcome::go_on;
    case opt_strict_loader:
        o.board.strict_loader = true;
        return parse_outcome::go_on;
    case opt_drop_byte:
    case opt_damage_byte: {
        byte_fault fault;
        // parse_byte_fault returns an error text, empty on success. Each valid fault is appended,
        // so the option can be given several times.
        if (const std::string bad = parse_byte_fault(value, id == opt_damage_byte, fault);
            !bad.empty()) {
            std::fprintf(stderr, "orlik-sim: %s %s\n", arg.c_str(), bad.c_str());
            return parse_outcome::stop_error;
        }
        o.board.byte_faults.push_back(fault);
        return parse_outcome::go_on;
    }
    case opt_vanish_at:
        // parse_vanish_point writes straight into o.board.vanish, and its error text goes out
        // after the option's name.
        if (const std::string bad = parse_vanish_point(value, o.board.vanish); !bad.empty()) {
            std::fprintf(stderr, "orlik-sim: --vanish-at %s\n", bad.c_str());
            return parse_outcome::stop_error;
        }
        return parse_outcome::go_on;
    case opt_boards:
    case opt_dir:
    case opt_board:
        // --boards and --dir describe the whole line, so they must come before the first --board,
        // after which words belong to a board's section.
        if (id != opt_board && !o.sections.empty()) {
            std::fprintf(stderr, "orlik-sim: %s comes before the first --board\n", arg.c_str());
            return parse_outcome::stop_error;
        }
        if (id == opt_dir) {
            o.line.dir = value;
            o.dir_given = true;
        } else if (id == opt_boards) {
            // board_number gives 0 for anything outside 1 to max_boards, which the test below
            // turns into an error.
            o.line.boards = static_cast<int>(board_number(value, max_boards));
            if (o.line.boards <= 0) {
                std::fprintf(stderr, "orlik-sim: --boards takes a number from 1 to %d\n",
                             max_boards);
                return parse_outcome::stop_error;
            }
        } else {
            // The base seed is fixed at the first --board, from the --seed options written before
            // it.
            if (o.sections.empty()) {
                o.line.seed = o.seed;
            }
            // The number is stored as read (0 when unreadable) and checked in check_line_options,
            // which also reports a --board without --boards.
            o.sections.emplace_back(board_number(value, max_boards), std::vector<std::string>{});
        }
        return parse_outcome::go_on;
    default:
        break;
    }
    std::fprintf(stderr, "orlik-sim: unknown option %s\n%s", word, usage_text);
    return parse_outcome::stop_error;
}

} // namespace

parse_outcome parse_command_line(int argc, char** argv, sim_options& o) {
    // o is reset, so a second call starts from the defaults.
    o = sim_options{};
    // '+': options only, in order (no word is moved); ':': a missing value is told apart.
    optind = 0;
    // With optind set to 0, GNU getopt starts afresh; opterr = 0 keeps it silent, so every message
    // comes from this function.
    opterr = 0;
    for (;;) {
        // at is the index of the word this call reads; optind is still 0 before the first call,
        // and the first word after the program's name is 1.
        const int at = optind == 0 ? 1 : optind;
        int index = -1;
        // On return, optind has moved past the option and any separate value, so argv[at] up to
        // argv[optind - 1] is the option as written, e.g. {"--seed", "7"} or {"--seed=7"}.
        const int id = getopt_long(argc, argv, "+:", option_table, &index);
        if (id == -1) {
            if (at < argc) {
                // A word that is no option, or "--".
                std::fprintf(stderr, "orlik-sim: unknown option %s\n%s", argv[at], usage_text);
                return parse_outcome::stop_error;
            }
            break;
        }
        const char* word = argv[at];
        // getopt_long returns ':' only because the option string starts with "+:", e.g. for a last
        // word "--seed" with no value after it.
        if (id == ':') {
            std::fprintf(stderr, "orlik-sim: %s needs a value\n", word);
            return parse_outcome::stop_error;
        }
        // index stays -1 unless a long option matched, and every option here is a long one.
        if (id == '?' || index < 0 || !named_in_full(word, option_table[index].name)) {
            std::fprintf(stderr, "orlik-sim: unknown option %s\n%s", word, usage_text);
            return parse_outcome::stop_error;
        }
        // optarg is null for options without a value; take_option reads value only in the cases of
        // options that take one.
        const parse_outcome taken = take_option(id, option_table[index].name, word, optarg, o);
        if (taken != parse_outcome::go_on) {
            return taken;
        }
        // --boards, --dir and --board shape the line and are passed to no board. A common --seed
        // is passed on as well, but board_arguments puts each board's own --seed after the common
        // words.
        if (id != opt_boards && id != opt_dir && id != opt_board) {
            // The option and its value as written, for every board or for the board of the
            // last --board.
            auto& target = o.sections.empty() ? o.line.common : o.sections.back().second;
            target.insert(target.end(), argv + at, argv + optind);
        }
    }
    // The combination checks run only once every option is read, because --boards and --dir may
    // come after the options they govern.
    return check_line_options(o);
}

} // namespace sim
