#include "runner.h"

#include "platform/children.h"
#include "ports/port_choice.h"

#include "display.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace gang {

namespace {

// The signal that asks the gang to stop, how many such signals came, and a window resize: the
// only state a signal handler may touch. The count keeps two signals apart that come before the
// loop looks (a second Ctrl-C right after the first would otherwise read as one).
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t stop_signals = 0;
volatile std::sig_atomic_t window_changed = 0;

void on_signal(int number) {
    stop_signal = number;
    stop_signals = stop_signals + 1;
}

void on_window_change(int /*number*/) {
    window_changed = 1;
}

void install_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A resize only asks for a redraw: the writes it interrupts go on.
    struct sigaction resize {};
    resize.sa_handler = on_window_change;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// The terminal's columns and rows on standard output; 0 where it does not tell.
struct window {
    std::size_t columns = 0, rows = 0;
};
window terminal_window() {
    winsize size{};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return {};
    }
    return {size.ws_col, size.ws_row};
}

// The table is redrawn at most this often.
constexpr int redraw_ms = 100;
// The gang wakes for events at most once in this slice.
constexpr auto wake_slice = std::chrono::milliseconds(50);

// A board's run in progress: its process and the read end of its events pipe.
struct run_handle {
    int pid = -1;
    int events = -1;
    std::string pending; // an event line not yet whole
    bool exited = false;
    platform::child_end end;
};

class gang_run {
  public:
    gang_run(std::vector<board>& boards, const runner_settings& settings)
        : boards_(boards), settings_(settings), runs_(boards.size()),
          started_(std::chrono::steady_clock::now()) {}

    int run();

  private:
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    bool start(std::size_t index);
    void read_events(std::size_t index);
    void take_line(std::size_t index, std::string_view line);
    void reap();
    void finish(std::size_t index);
    void pass_on(int number);
    void say(const std::string& line);
    void redraw(bool force);
    int up_lines() const;
    bool all_waiting() const;

    std::vector<board>& boards_;
    const runner_settings& settings_;
    std::vector<run_handle> runs_;
    std::chrono::steady_clock::time_point started_;
    bool powered_up_said_ = false;
    int stopping_ = 0;    // the signal passed on to the runs, or 0
    int drawn_lines_ = 0; // rows of the table on the screen now
    bool changed_ = true; // the table differs from what is drawn
    double last_draw_ = -1;
};

bool gang_run::start(std::size_t index) {
    board& b = boards_[index];
    run_handle& r = runs_[index];
    r = run_handle{};
    begin_run(b, now());
    const int console =
        open(b.console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int pipe_ends[2] = {-1, -1};
    if (console < 0 || pipe2(pipe_ends, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        if (console >= 0) {
            close(console);
        }
        end_run(b, 1, 0, now());
        b.reason = "cannot keep the console in " + b.console_path + ": " + why;
        return false;
    }
    if (b.runs > 1) {
        const std::string mark = "\n--- orlik-gang: run " + std::to_string(b.runs) + " of " +
                                 ports::printable(b.port) + " ---\n";
        if (write(console, mark.data(), mark.size()) < 0) {
            // The console file keeps what it can; the run itself does not depend on it.
        }
    }
    // The run's own process group: a Ctrl-C on the terminal reaches the gang only, which passes
    // it on once. A gang that is killed takes its runs with it (they end as on SIGTERM, with
    // the closing steps).
    platform::spawn_request request;
    request.words = {settings_.vantrel, "-c", b.port};
    request.words.insert(request.words.end(), settings_.vantrel_args.begin(),
                         settings_.vantrel_args.end());
    request.words.insert(request.words.end(), {"--batch", settings_.batch, "--label", b.label});
    request.words.insert(request.words.end(), {"--events", "3"});
    request.descriptors = {{console, 1}, {console, 2}, {pipe_ends[1], 3}};
    request.null_input = true;
    request.own_group = true;
    request.end_with_parent = true;
    request.who = "orlik-gang";
    const platform::spawn_report started = platform::spawn(request);
    close(console);
    close(pipe_ends[1]);
    if (started.outcome != platform::spawn_outcome::started) {
        close(pipe_ends[0]);
        end_run(b, 1, 0, now());
        b.reason = std::string("cannot start vantrel: ") + std::strerror(started.error);
        return false;
    }
    fcntl(pipe_ends[0], F_SETFL, fcntl(pipe_ends[0], F_GETFL) | O_NONBLOCK);
    r.pid = started.id;
    r.events = pipe_ends[0];
    if (stopping_ != 0) {
        platform::signal_children({r.pid}, stopping_);
    }
    changed_ = true;
    return true;
}

void gang_run::take_line(std::size_t index, std::string_view line) {
    board& b = boards_[index];
    const event_effect effect = apply_event(b, line, now());
    changed_ = changed_ || effect.table_changed;
    if (!effect.shown.empty() && !settings_.terminal) {
        say(change_line(b, effect.shown, now()));
    }
    if (!powered_up_said_ && all_waiting()) {
        powered_up_said_ = true;
        say("Power up the targets now");
    }
}

void gang_run::read_events(std::size_t index) {
    run_handle& r = runs_[index];
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(r.events, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return; // nothing more for now
        }
        if (n == 0) {
            close(r.events);
            r.events = -1;
            return;
        }
        r.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = r.pending.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            take_line(index, std::string_view(r.pending).substr(begin, end - begin));
        }
        r.pending.erase(0, begin);
        // A run that writes a line without end is not a stream of events: keep memory bounded.
        if (r.pending.size() > 65536) {
            r.pending.clear();
        }
    }
}

// Every board whose run goes on waits for its prompt, and at least one does: a line whose runs
// all ended before their prompt has nothing to power up.
bool gang_run::all_waiting() const {
    bool any = false;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        if (runs_[i].pid > 0 && !boards_[i].waiting) {
            return false;
        }
        any = any || (runs_[i].pid > 0 && boards_[i].waiting);
    }
    return any;
}

void gang_run::reap() {
    while (const std::optional<platform::child_end> end = platform::reap_child()) {
        for (auto& r : runs_) {
            if (r.pid == end->id) {
                r.exited = true;
                r.end = *end;
            }
        }
    }
}

// The run's process has ended and its events are read: its result, and a retry where the run
// failed before the loader was given any image (the flash is then untouched).
void gang_run::finish(std::size_t index) {
    board& b = boards_[index];
    run_handle& r = runs_[index];
    const int code = r.end.code;
    const int signal_number = r.end.signal;
    r.pid = -1;
    end_run(b, code, signal_number, now());
    changed_ = true;
    if (!settings_.terminal) {
        const std::string line = change_line(
            b,
            b.result == board_outcome::done ? "programmed"
            : b.result == board_outcome::unrecorded
                ? b.reason
                : std::string(b.result == board_outcome::stopped ? "stopped: " : "failed: ") +
                      b.reason + " (exit " + std::to_string(b.exit_code) + ")",
            now());
        say(settings_.colour ? colour_start(result_tint(b)) + line + colour_end : line);
    }
    const bool retry = b.result == board_outcome::failed && !b.image_started &&
                       b.exit_code != record::exit_usage && b.runs <= settings_.retries &&
                       stopping_ == 0;
    if (retry) {
        b.earlier_failures += (b.earlier_failures.empty() ? "" : "; ") + b.reason;
        say(b.label + ": run " + std::to_string(b.runs) + " failed before any image (" + b.reason +
            "); running it again");
        start(index);
    }
}

void gang_run::pass_on(int number) {
    std::vector<int> ids;
    for (const auto& r : runs_) {
        if (!r.exited) {
            ids.push_back(r.pid);
        }
    }
    platform::signal_children(ids, number);
}

void gang_run::say(const std::string& line) {
    if (settings_.terminal && drawn_lines_ > 0) {
        // In the table's place: the table is drawn again below the line.
        std::printf("\x1b[%dA\r\x1b[J", up_lines());
        drawn_lines_ = 0;
        changed_ = true;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Lines to move up to the table's top: the cursor is never above it, and a terminal that has
// shrunk keeps it within its rows.
int gang_run::up_lines() const {
    const window size = terminal_window();
    const int most = size.rows > 1 ? static_cast<int>(size.rows) - 1 : drawn_lines_;
    return std::min(drawn_lines_, most);
}

// The table in place: the cursor goes up to its top row and the lines are written over the
// old ones, never more lines than the terminal has rows less one (the cursor's line below
// them), so that nothing scrolls and nothing is written above the table's top row. A resize
// redraws at once, to the new size.
void gang_run::redraw(bool force) {
    if (!settings_.terminal) {
        return;
    }
    const double t = now();
    const bool resized = window_changed != 0;
    if (!force && !resized &&
        ((!changed_ && t - last_draw_ < 1.0) || t - last_draw_ < redraw_ms / 1000.0)) {
        return;
    }
    window_changed = 0;
    const window size = terminal_window();
    const std::size_t width = size.columns > 1 ? size.columns - 1 : 200;
    const std::size_t max_lines = size.rows > 1 ? size.rows - 1 : boards_.size() + 2;
    const std::vector<table_line> lines = table_lines(boards_, t, max_lines);
    std::string screen = "\x1b[?25l"; // no cursor flying over the rows
    if (drawn_lines_ > 0) {
        screen += "\x1b[" + std::to_string(up_lines()) + "A";
    }
    for (const auto& line : lines) {
        const std::string text = line.text.substr(0, width);
        screen += "\r";
        screen += settings_.colour && line.colour != tint::none
                      ? colour_start(line.colour) + text + colour_end
                      : text;
        screen += "\x1b[K\n";
    }
    if (static_cast<int>(lines.size()) < drawn_lines_) {
        screen += "\x1b[J"; // the rows of a taller table before
    }
    screen += "\x1b[?25h";
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
    drawn_lines_ = static_cast<int>(lines.size());
    changed_ = false;
    last_draw_ = t;
}

int gang_run::run() {
    install_handlers();
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        start(i);
    }
    if (!powered_up_said_ && all_waiting()) {
        powered_up_said_ = true;
        say("Power up the targets now");
    }
    std::vector<pollfd> watched;
    auto last_wake = std::chrono::steady_clock::now();
    std::sig_atomic_t signals_seen = 0;
    for (;;) {
        const std::sig_atomic_t signals = stop_signals;
        if (signals != signals_seen && stopping_ == 0) {
            stopping_ = stop_signal;
            say("orlik-gang: signal " + std::to_string(stopping_) +
                ": every run ends its loader and returns its board to 9600 baud");
            pass_on(stopping_);
            ++signals_seen;
        }
        if (signals != signals_seen) {
            // A second signal is noted and not passed on: each run's clean-up (its loader
            // ended, its board back at 9600 baud, its record) goes on, bounded by the run
            // itself; SIGKILL remains the way to end at once.
            say("orlik-gang: signal " + std::to_string(stop_signal) +
                " again: the runs finish their clean-up (a few seconds at most)");
            signals_seen = signals;
        }
        watched.clear();
        std::vector<std::size_t> owners;
        bool running = false;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].events >= 0) {
                watched.push_back({runs_[i].events, POLLIN, 0});
                owners.push_back(i);
            }
            running = running || runs_[i].pid > 0;
        }
        if (!running) {
            break;
        }
        // The poll wakes for events, and every 100 ms for the table and for runs that ended.
        // Events that come close together are taken in one wake-up: after one the gang rests
        // until a 50 ms slice is over, so that 32 boards' progress lines do not cost 32 wake-ups
        // where one does (a line waits at most 50 ms, well below what a person reads).
        if (const auto rest = wake_slice - (std::chrono::steady_clock::now() - last_wake);
            rest > std::chrono::steady_clock::duration::zero()) {
            std::this_thread::sleep_for(rest);
        }
        const int ready = poll(watched.data(), watched.size(), redraw_ms);
        last_wake = std::chrono::steady_clock::now();
        if (ready > 0) {
            for (std::size_t k = 0; k < watched.size(); ++k) {
                if (watched[k].revents != 0) {
                    read_events(owners[k]);
                }
            }
        }
        reap();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].pid > 0 && runs_[i].exited) {
                if (runs_[i].events >= 0) {
                    // The process is gone: what it wrote is all there is.
                    fcntl(runs_[i].events, F_SETFL, fcntl(runs_[i].events, F_GETFL) & ~O_NONBLOCK);
                    read_events(i);
                }
                finish(i);
            }
        }
        redraw(false);
    }
    redraw(true);
    return stopping_;
}

} // namespace

std::string colour_start(tint colour) {
    switch (colour) {
    case tint::green:
        return "\x1b[32m";
    case tint::red:
        return "\x1b[31m";
    case tint::yellow:
        return "\x1b[33m";
    case tint::none:
        break;
    }
    return "";
}

int run_boards(std::vector<board>& boards, const runner_settings& settings) {
    return gang_run(boards, settings).run();
}

} // namespace gang
