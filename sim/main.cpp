// orlik-sim: a simulated Orlik board on a pseudo-terminal, for tests, demos,
// benchmarks and dry runs of a flash job without a board.
#include "board.h"
#include "line.h"
#include "many_boards.h"
#include "options.h"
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

namespace {

void on_signal(int number) {
    sim::stop_signal = number;
}

int serve_one_board(const sim::sim_options& o) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    // A board of a line (--boards) starts with these signals held back, so that none ends it
    // before its handlers are in place; from here on they end its run the way they end a
    // single board's.
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&held, s);
    }
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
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
    if (!o.power_file.empty()) {
        line.set_power_file(o.power_file);
    }
    line.set_idle(o.idle);
    if (o.timeout > 0) {
        line.set_deadline(sim::clock::now() + std::chrono::duration_cast<sim::clock::duration>(
                                                  std::chrono::duration<double>(o.timeout)));
    }

    sim::board board(line, o.board, flash);
    std::vector<sim::session_record> sessions;
    std::optional<sim::run_outcome> run_end; // none: every session was served
    while (o.sessions == 0 || static_cast<long>(sessions.size()) < o.sessions) {
        sessions.emplace_back();
        try {
            board.run_session(sessions.back());
        } catch (const sim::run_over& over) {
            sessions.back().end = sim::session_outcome_of(over.reason);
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
    const int code = run_end == sim::run_outcome::timeout ? 3 : 0;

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
    sim::sim_options o;
    switch (sim::parse_command_line(argc, argv, o)) {
    case sim::parse_outcome::stop_success:
        return 0;
    case sim::parse_outcome::stop_error:
        return 2;
    case sim::parse_outcome::go_on:
        break;
    }
    if (o.line.boards == 0) {
        return serve_one_board(o);
    }
    // Each board's process is this program again, with its own options as a single board's.
    return sim::serve_many_boards(o.line);
}
