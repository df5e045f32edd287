// orlik-sim: a simulated Orlik board on a pseudo-terminal, for tests, demos,
// benchmarks and dry runs of a flash job without a board.
#include "board.h"
#include "line.h"
#include "many_boards.h"
#include "report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <utility>
#include <vector>

#ifndef ORLIK_SIM_VERSION
#define ORLIK_SIM_VERSION "0.0.0"
#endif

namespace {

struct options {
    std::string link, flash_file, report_file, save_program, trace_file;
    bool wire = false;
    std::uint64_t seed = 1;
    double idle = 30;
    double timeout = 0;
    long sessions = 1;
    sim::board_options board;
    sim::byte_faults faults;
    // --boards: a line of boards, each run with the options of the single-board path.
    sim::many_boards_plan line;
    bool dir_given = false;
    // Each --board K in order, with the options that follow it.
    std::vector<std::pair<long, std::vector<std::string>>> sections;
    std::string refused; // an option that --boards does not take where it stood
};

const char usage[] =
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

// "1b63" -> {0x1B, 'c'}; false unless the text is whole pairs of hexadecimal digits.
bool parse_hex_bytes(const char* text, std::string& out) {
    out.clear();
    const std::string digits = text;
    if (digits.empty() || digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool parse_size(const char* text, std::uint32_t& out) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text) {
        return false;
    }
    if (*end == 'k' || *end == 'K') {
        value <<= 10;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        value <<= 20;
        ++end;
    }
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFFull) {
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// A board count or number: a whole decimal number from 1 to most, else 0.
long board_number(const char* text, long most) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && n >= 1 && n <= most ? n : 0;
}

// What --boards, --dir and --board need of each other; their sections go to the plan.
int check_line_options(options& o) {
    sim::many_boards_plan& line = o.line;
    if (line.boards == 0) {
        if (o.dir_given || !o.sections.empty()) {
            std::fprintf(stderr, "orlik-sim: %s needs --boards\n",
                         o.dir_given ? "--dir" : "--board");
            return 2;
        }
        return 0;
    }
    if (!o.dir_given || line.dir.empty()) {
        std::fprintf(stderr, "orlik-sim: --boards needs --dir\n");
        return 2;
    }
    if (!o.refused.empty()) {
        std::fprintf(stderr, "orlik-sim: %s does not go with --boards%s\n", o.refused.c_str(),
                     o.refused == "--trace" || o.refused == "--save-program"
                         ? " before the first --board"
                         : ": each board has its own in --dir");
        return 2;
    }
    if (o.sections.empty()) {
        line.seed = o.seed;
    }
    line.own.assign(static_cast<std::size_t>(line.boards), {});
    for (const auto& [k, args] : o.sections) {
        if (k < 1 || k > line.boards) {
            std::fprintf(stderr, "orlik-sim: --board takes a board number from 1 to %d\n",
                         line.boards);
            return 2;
        }
        auto& own = line.own[static_cast<std::size_t>(k) - 1];
        own.insert(own.end(), args.begin(), args.end());
    }
    return 0;
}

int parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const int first = i;
        bool line_option = false; // --boards, --dir, --board: not passed on to the boards
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orlik-sim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() { return std::strtod(value(), nullptr); };
        auto whole = [&]() { return std::strtol(value(), nullptr, 0); };
        if (arg == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("orlik-sim %s\n", ORLIK_SIM_VERSION);
            std::exit(0);
        } else if (arg == "--link") {
            o.link = value();
            o.refused = o.refused.empty() ? arg : o.refused;
        } else if (arg == "--flash") {
            o.flash_file = value();
            o.refused = o.refused.empty() ? arg : o.refused;
        } else if (arg == "--flash-size") {
            if (!parse_size(value(), o.board.flash_size)) {
                std::fprintf(stderr, "orlik-sim: bad --flash-size\n");
                return 2;
            }
        } else if (arg == "--segment") {
            o.board.segment = static_cast<std::uint32_t>(std::strtoul(value(), nullptr, 16));
        } else if (arg == "--wire") {
            o.wire = true;
        } else if (arg == "--erase-ms") {
            o.board.erase_ms = static_cast<int>(whole());
        } else if (arg == "--busy-ms") {
            o.board.busy_ms = static_cast<int>(whole());
        } else if (arg == "--chatter") {
            o.board.chatter = static_cast<int>(whole());
        } else if (arg == "--monitor-text" || arg == "--loader-text") {
            if (!parse_hex_bytes(value(), arg == "--monitor-text" ? o.board.monitor_text
                                                                  : o.board.loader_text)) {
                std::fprintf(stderr, "orlik-sim: %s takes pairs of hexadecimal digits\n",
                             arg.c_str());
                return 2;
            }
        } else if (arg == "--report") {
            o.report_file = value();
            o.refused = o.refused.empty() ? arg : o.refused;
        } else if (arg == "--save-program") {
            o.save_program = value();
            if (o.sections.empty() && o.refused.empty()) {
                o.refused = arg;
            }
        } else if (arg == "--idle") {
            o.idle = number();
        } else if (arg == "--sessions") {
            o.sessions = whole();
        } else if (arg == "--timeout") {
            o.timeout = number();
        } else if (arg == "--seed") {
            o.seed = std::strtoull(value(), nullptr, 0);
        } else if (arg == "--nak-packets") {
            o.board.nak_packets = number();
        } else if (arg == "--nak-blocks") {
            o.board.nak_blocks = number();
        } else if (arg == "--corrupt-in") {
            o.faults.corrupt_in = number();
        } else if (arg == "--drop-in") {
            o.faults.drop_in = number();
        } else if (arg == "--corrupt-out") {
            o.faults.corrupt_out = number();
        } else if (arg == "--drop-out") {
            o.faults.drop_out = number();
        } else if (arg == "--silent-after") {
            o.board.silent_after = whole();
        } else if (arg == "--fail-erase") {
            o.board.fail_erase = whole();
        } else if (arg == "--esc-at") {
            o.board.esc_at = whole();
        } else if (arg == "--decline") {
            o.board.decline = true;
        } else if (arg == "--mute-loader") {
            o.board.mute_loader = true;
        } else if (arg == "--no-prompt") {
            o.board.no_prompt = true;
        } else if (arg == "--no-colon") {
            o.board.no_colon = true;
        } else if (arg == "--dls-no-number") {
            o.board.dls_no_number = true;
        } else if (arg == "--speed-mismatch") {
            o.board.speed_mismatch = true;
        } else if (arg == "--answer-at-once") {
            o.board.answer_at_once = true;
        } else if (arg == "--strict-loader") {
            o.board.strict_loader = true;
        } else if (arg == "--trace") {
            o.trace_file = value();
            if (o.sections.empty() && o.refused.empty()) {
                o.refused = arg;
            }
        } else if (arg == "--boards" || arg == "--dir" || arg == "--board") {
            line_option = true;
            const char* text = value();
            if (arg != "--board" && !o.sections.empty()) {
                std::fprintf(stderr, "orlik-sim: %s comes before the first --board\n", arg.c_str());
                return 2;
            }
            if (arg == "--dir") {
                o.line.dir = text;
                o.dir_given = true;
            } else if (arg == "--boards") {
                o.line.boards = static_cast<int>(board_number(text, sim::max_boards));
                if (o.line.boards <= 0) {
                    std::fprintf(stderr, "orlik-sim: --boards takes a number from 1 to %d\n",
                                 sim::max_boards);
                    return 2;
                }
            } else {
                if (o.sections.empty()) {
                    o.line.seed = o.seed;
                }
                o.sections.emplace_back(board_number(text, sim::max_boards),
                                        std::vector<std::string>{});
            }
        } else if (arg == "--drop-byte" || arg == "--damage-byte") {
            sim::byte_fault fault;
            if (const std::string bad =
                    sim::parse_byte_fault(value(), arg == "--damage-byte", fault);
                !bad.empty()) {
                std::fprintf(stderr, "orlik-sim: %s %s\n", arg.c_str(), bad.c_str());
                return 2;
            }
            o.board.byte_faults.push_back(fault);
        } else if (arg == "--vanish-at") {
            if (const std::string bad = sim::parse_vanish_point(value(), o.board.vanish);
                !bad.empty()) {
                std::fprintf(stderr, "orlik-sim: --vanish-at %s\n", bad.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "orlik-sim: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
        if (!line_option) {
            // The option and its value, for every board or for the board of the last --board.
            auto& target = o.sections.empty() ? o.line.common : o.sections.back().second;
            target.insert(target.end(), argv + first, argv + i + 1);
        }
    }
    return check_line_options(o);
}

void on_signal(int number) {
    sim::stop_signal = number;
}

} // namespace

namespace {

int serve_one_board(const options& o) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    // With --wire every byte's time is a sleep; keep the kernel's slack small.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    std::vector<std::uint8_t> flash(o.board.flash_size, 0xFF);
    if (!o.flash_file.empty()) {
        std::ifstream in(o.flash_file, std::ios::binary);
        if (in) {
            in.read(reinterpret_cast<char*>(flash.data()),
                    static_cast<std::streamsize>(flash.size()));
        }
    }

    sim::line line(o.wire, o.seed);
    try {
        line.open(o.link);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orlik-sim: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", line.slave_path().c_str());
    std::fflush(stdout);
    if (!o.trace_file.empty()) {
        try {
            line.open_trace(o.trace_file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orlik-sim: %s\n", e.what());
            return 1;
        }
    }
    line.set_faults(o.faults);
    line.set_idle(o.idle);
    if (o.timeout > 0) {
        line.set_deadline(sim::clock::now() + std::chrono::duration_cast<sim::clock::duration>(
                                                  std::chrono::duration<double>(o.timeout)));
    }

    sim::board board(line, o.board, flash);
    std::vector<sim::session_record> sessions;
    std::optional<sim::run_end> run_end; // none: every session was served
    while (o.sessions == 0 || static_cast<long>(sessions.size()) < o.sessions) {
        sessions.emplace_back();
        try {
            board.run_session(sessions.back());
        } catch (const sim::run_over& over) {
            sessions.back().end = sim::session_end_of(over.reason);
            run_end = over.reason;
            break;
        }
        sim::print_summary(sessions.back(), sessions.size());
        std::fflush(stdout);
    }
    if (run_end) {
        sim::print_summary(sessions.back(), sessions.size());
    } else {
        line.wait_released(5000);
    }
    const int code = run_end == sim::run_end::timeout ? 3 : 0;

    if (!o.flash_file.empty()) {
        std::ofstream out(o.flash_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
    }
    if (!o.save_program.empty() && !sessions.empty()) {
        std::ofstream out(o.save_program, std::ios::binary | std::ios::trunc);
        const auto& p = sessions.back().program;
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    if (!o.report_file.empty()) {
        sim::write_report(o.report_file, sessions, o.board.flash_size, run_end);
    }
    return code;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (const int bad = parse_options(argc, argv, o); bad != 0) {
        return bad;
    }
    if (o.line.boards == 0) {
        return serve_one_board(o);
    }
    // Each board's process reads its own options as a single board's command line.
    return sim::serve_many_boards(o.line, [&](const std::vector<std::string>& args) {
        std::vector<std::string> words{argv[0]};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> board_argv;
        for (auto& w : words) {
            board_argv.push_back(w.data());
        }
        board_argv.push_back(nullptr);
        options board;
        if (const int bad = parse_options(static_cast<int>(words.size()), board_argv.data(), board);
            bad != 0) {
            return bad;
        }
        return serve_one_board(board);
    });
}
