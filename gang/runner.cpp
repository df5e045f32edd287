#include "runner.h"

#include "platform/children.h"
#include "platform/locked_file.h"
#include "platform/port_list.h"
#include "platform/watch.h"
#include "ports/port_choice.h"

#include "display.h"
#include "slot_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace gang {

namespace {

// The table is redrawn at most this often.
constexpr int redraw_ms = 100;
// The gang wakes for events at most once in this slice.
constexpr auto wake_slice = std::chrono::milliseconds(50);

// A board's run in progress: its process and the read end of its events pipe.
struct run_handle {
    platform::followed_run run;
    int pid = -1;        // the run's process while the gang follows it, else -1
    std::string pending; // an event line not yet whole
    bool exited = false;
    platform::child_end end;
};

// The metrics file is written again at least this often (its up time goes on).
constexpr double metrics_every_s = 10;
// Without a notice, the watched ports are looked at again this often: a folder made after the
// start, a notice lost. Never more than 5 times a second. Where the system sends no notices
// (Windows: its list of COM ports is polled), every 250 ms, so that a new port is seen within
// half a second.
constexpr double rescan_every_s = platform::ports_are_polled ? 0.25 : 1;
constexpr double min_scan_gap_s = 0.2;

// "connected, /dev/ttyUSB0 at pci-0000:00:14.0-usb-0:4:1.0-port0": the slot's full name where
// it is not the port's path.
std::string connected_text(const board& b) {
    return "connected, " + ports::printable(b.port) +
           (b.slot != b.port ? " at " + ports::printable(b.slot) : "");
}

class gang_run {
  public:
    gang_run(std::vector<board>& boards, const runner_settings& settings,
             const watch_settings* watch, station_counts& counts)
        : boards_(boards), settings_(settings), watch_(watch), counts_(counts),
          runs_(boards.size()), started_(std::chrono::steady_clock::now()) {}

    int run();

  private:
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    bool start(std::size_t index);
    void read_events(std::size_t index);
    void read_rest(std::size_t index);
    void take_lines(std::size_t index, std::size_t before);
    void take_line(std::size_t index, std::string_view line);
    void reap();
    void finish(std::size_t index);
    void pass_on(int number);
    void say(const std::string& line);
    void redraw(bool force);
    int up_lines() const;
    bool all_waiting() const;
    void count_end(board& b);
    void write_metrics(bool force);
    // Watch mode.
    bool watch_folders();
    void scan();
    void start_settled();
    void retry_failed();
    std::string clock_now() const;

    std::vector<board>& boards_;
    const runner_settings& settings_;
    const watch_settings* watch_; // none: the one-shot mode
    station_counts& counts_;
    platform::folder_watch folders_;
    std::set<std::string> labels_;
    double last_scan_ = -1;
    bool scan_due_ = false; // a notice came that no look has followed yet
    double last_metrics_ = -1;
    bool metrics_changed_ = true;
    bool metrics_error_said_ = false;
    std::unique_ptr<platform::key_mode> keys_; // the r key, on a terminal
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
    // The run's own process group: a Ctrl-C on the terminal reaches the gang only, which passes
    // it on once. A gang that is killed takes its runs with it (they end as on SIGTERM, with
    // the closing steps).
    platform::run_request request;
    request.words = {settings_.vantrel, "-c", b.port};
    request.words.insert(request.words.end(), settings_.vantrel_args.begin(),
                         settings_.vantrel_args.end());
    request.words.insert(request.words.end(), {"--batch", settings_.batch, "--label", b.label});
    request.words.insert(request.words.end(), {"--events", "3"});
    request.console_path = b.console_path;
    if (b.runs > 1) {
        request.console_mark = "\n--- orlik-gang: run " + std::to_string(b.runs) + " of " +
                               ports::printable(b.port) + " ---\n";
    }
    request.who = "orlik-gang";
    std::string why;
    switch (r.run.start(request, why)) {
    case platform::run_start_outcome::started:
        break;
    case platform::run_start_outcome::no_console:
        end_run(b, 1, 0, now());
        b.reason = "cannot keep the console in " + b.console_path + ": " + why;
        count_end(b);
        return false;
    case platform::run_start_outcome::failed:
        end_run(b, 1, 0, now());
        b.reason = "cannot start vantrel: " + why;
        count_end(b);
        return false;
    }
    b.in_run = true;
    r.pid = r.run.id();
    if (stopping_ != 0) {
        r.run.stop(stopping_);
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
    if (watch_ == nullptr && !powered_up_said_ && all_waiting()) {
        powered_up_said_ = true;
        say("Power up the targets now");
    }
}

void gang_run::read_events(std::size_t index) {
    run_handle& r = runs_[index];
    const std::size_t before = r.pending.size();
    r.run.read_events(r.pending);
    take_lines(index, before);
}

// The pipe's end, once the process is gone: what it wrote is all there is.
void gang_run::read_rest(std::size_t index) {
    run_handle& r = runs_[index];
    const std::size_t before = r.pending.size();
    r.run.read_rest(r.pending);
    take_lines(index, before);
}

void gang_run::take_lines(std::size_t index, std::size_t before) {
    run_handle& r = runs_[index];
    if (r.pending.size() == before) {
        return;
    }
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
    for (auto& r : runs_) {
        if (const std::optional<platform::child_end> end = r.run.take_end()) {
            r.exited = true;
            r.end = *end;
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
    count_end(b);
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
    if (watch_ != nullptr) {
        // A board that stays connected is run again after any failure, up to --retry times; a
        // refused data file would be refused again.
        // The port is looked at here too: the run may see its board go before the gang does.
        if (b.result == board_outcome::failed && b.present && platform::path_resolves(b.port) &&
            b.exit_code != record::exit_usage && b.auto_retries < settings_.retries &&
            stopping_ == 0) {
            ++b.auto_retries;
            b.earlier_failures += (b.earlier_failures.empty() ? "" : "; ") + b.reason;
            say(b.label + ": failed (" + b.reason + "); retry " + std::to_string(b.auto_retries) +
                " of " + std::to_string(settings_.retries));
            start(index);
        }
        return;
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
    for (auto& r : runs_) {
        if (!r.exited) {
            r.run.stop(number);
        }
    }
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
    const platform::window_size size = platform::output_window();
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
    const bool resized = platform::take_window_change();
    if (!force && !resized &&
        ((!changed_ && t - last_draw_ < 1.0) || t - last_draw_ < redraw_ms / 1000.0)) {
        return;
    }
    const platform::window_size size = platform::output_window();
    const std::size_t width = size.columns > 1 ? size.columns - 1 : 200;
    const std::size_t max_lines = size.rows > 1 ? size.rows - 1 : boards_.size() + 2;
    const std::vector<table_line> lines =
        watch_ != nullptr ? watch_lines(boards_, counts_, t, max_lines, keys_ != nullptr)
                          : table_lines(boards_, t, max_lines);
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

// A run has ended: the station's counts, the time of the slot's result.
void gang_run::count_end(board& b) {
    b.in_run = false;
    b.result_clock = clock_now();
    const station_counts::result how =
        b.result == board_outcome::done || b.result == board_outcome::unrecorded
            ? station_counts::result::programmed
        : b.result == board_outcome::stopped ? station_counts::result::stopped
                                             : station_counts::result::failed;
    counts_.add(how, b.reason, b.ended - b.run_started);
    metrics_changed_ = true;
}

std::string gang_run::clock_now() const {
    const std::time_t at = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&at)); // one thread
    return text;
}

// The metrics file, replaced whole: on each change (at most once a wake-up) and every 10 s.
void gang_run::write_metrics(bool force) {
    if (settings_.metrics.empty()) {
        return;
    }
    const double t = now();
    if (!force && !metrics_changed_ && t - last_metrics_ < metrics_every_s) {
        return;
    }
    std::size_t connected = 0;
    for (const auto& b : boards_) {
        connected += b.present ? 1 : 0;
    }
    const int error = platform::replace_file(settings_.metrics,
                                             metrics_text(counts_, t, boards_.size(), connected));
    if (error != 0 && !metrics_error_said_) {
        // Said once: the runs go on without their metrics.
        say("orlik-gang: cannot write the metrics file " + ports::printable(settings_.metrics) +
            ": " + platform::error_text_of(error));
    }
    metrics_error_said_ = metrics_error_said_ || error != 0;
    metrics_changed_ = false;
    last_metrics_ = t;
}

// The folders whose entries come and go: each pattern's, or the device folder.
bool gang_run::watch_folders() {
    if (platform::ports_are_polled) {
        return true;
    }
    std::set<std::string> folders;
    for (const auto& pattern : watch_->patterns) {
        const std::size_t slash = pattern.rfind('/');
        folders.insert(slash == 0 ? "/" : pattern.substr(0, slash));
    }
    if (watch_->patterns.empty()) {
        const std::string& root = watch_->ports_root;
        folders.insert((root.empty() || root == "/" ? "" : root) + "/dev");
    }
    if (!folders_.ok()) {
        std::fprintf(stderr, "orlik-gang: cannot watch for ports: %s\n", std::strerror(errno));
        return false;
    }
    for (const auto& folder : folders) {
        if (const int error = folders_.add(folder); error != 0) {
            std::fprintf(stderr, "orlik-gang: cannot watch the folder %s: %s\n",
                         ports::printable(folder).c_str(), std::strerror(error));
            return false;
        }
    }
    return true;
}

// The slot of a port found by a pattern: on Windows the place of its device where Windows tells
// it (a COM number can move to another adapter), else its COM name; on Linux the path itself.
std::string slot_of(const std::string& port) {
    if (platform::ports_are_polled) {
        const std::string place = platform::port_place(port);
        return place.empty() ? port : place;
    }
    return port;
}

// The ports there are now, each under its slot's name: a board that came starts its settle
// time, a board that went leaves its slot with its last result.
void gang_run::scan() {
    last_scan_ = now();
    std::map<std::string, std::string> found; // slot name -> port
    if (!watch_->patterns.empty()) {
        for (const auto& pattern : watch_->patterns) {
            for (const auto& path : platform::glob_paths(pattern)) {
                if (platform::path_resolves(path)) {
                    found.emplace(slot_of(path), path);
                }
            }
        }
    } else if (platform::ports_are_polled) {
        // Every USB serial adapter among the system's COM ports.
        for (const auto& port : platform::list_ports()) {
            if (port.usb) {
                found.emplace(slot_of(port.name), port.name);
            }
        }
    } else {
        for (const auto& port : platform::list_ports({watch_->ports_root})) {
            if (!port.usb) {
                continue;
            }
            const std::string tty = std::filesystem::path(port.name).filename().string();
            // A port whose device has already left sysfs is going away: it is no board to
            // flash, and its terminal's name must not become a slot of its own.
            const auto device = platform::find_tty_device(watch_->ports_root, tty);
            if (!device) {
                continue;
            }
            const std::string slot = usb_slot_name(device->path, device->port_number);
            found.emplace(slot.empty() ? port.name : slot, port.name);
        }
    }
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        board& b = boards_[i];
        const auto it = found.find(b.slot);
        if (it == found.end() && b.present) {
            b.present = false;
            b.settle_until.reset();
            changed_ = metrics_changed_ = true;
            if (!settings_.terminal) {
                say(change_line(b, "removed", now()));
            }
        } else if (it != found.end() && !b.present) {
            b.present = true;
            b.port = it->second;
            b.settle_until = now() + watch_->settle_ms / 1000.0;
            b.auto_retries = 0;
            b.earlier_failures.clear();
            changed_ = metrics_changed_ = true;
            if (!settings_.terminal) {
                say(change_line(b, connected_text(b), now()));
            }
        }
        if (it != found.end()) {
            found.erase(it);
        }
    }
    // New slots, in the order of their names.
    for (const auto& [slot, port] : found) {
        board b;
        b.slot = slot;
        b.port = port;
        // A Windows slot is labelled by its port's COM name, not by its place.
        std::string name = ports::printable(
            std::filesystem::path(platform::ports_are_polled ? port : slot).filename().string());
        std::string label = short_label(name.empty() ? "port" : name);
        const std::string base = label;
        for (int n = 2; !labels_.insert(label).second; ++n) {
            label = base + "-" + std::to_string(n);
        }
        b.label = label;
        b.console_path = (std::filesystem::path(watch_->console_dir) /
                          console_file_name(label, platform::ports_are_polled))
                             .string();
        b.phase = "settling";
        b.present = true;
        b.settle_until = now() + watch_->settle_ms / 1000.0;
        boards_.push_back(std::move(b));
        runs_.emplace_back();
        changed_ = metrics_changed_ = true;
        if (!settings_.terminal) {
            say(change_line(boards_.back(), connected_text(boards_.back()), now()));
        }
    }
}

// The boards whose settle time is over are flashed.
void gang_run::start_settled() {
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        board& b = boards_[i];
        if (b.settle_until && *b.settle_until <= now() && !b.in_run && stopping_ == 0) {
            b.settle_until.reset();
            start(i);
        }
    }
}

// The r key: every failed board that is still connected runs again.
void gang_run::retry_failed() {
    int retried = 0;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        board& b = boards_[i];
        if (b.present && !b.in_run && !b.settle_until && b.result == board_outcome::failed &&
            stopping_ == 0) {
            b.earlier_failures += (b.earlier_failures.empty() ? "" : "; ") + b.reason;
            say(b.label + ": retried (r)");
            start(i);
            ++retried;
        }
    }
    if (retried == 0) {
        say("orlik-gang: no failed board is connected");
    }
}

int gang_run::run() {
    platform::catch_stop_requests();
    if (watch_ != nullptr) {
        if (!watch_folders()) {
            return -1;
        }
        if (settings_.terminal) {
            keys_ = std::make_unique<platform::key_mode>();
            if (!keys_->active()) {
                keys_.reset();
            }
        }
        scan();
    }
    for (std::size_t i = 0; watch_ == nullptr && i < boards_.size(); ++i) {
        start(i);
    }
    if (watch_ == nullptr && !powered_up_said_ && all_waiting()) {
        powered_up_said_ = true;
        say("Power up the targets now");
    }
    write_metrics(true);
    auto last_wake = std::chrono::steady_clock::now();
    int signals_seen = 0;
    for (;;) {
        const int signals = platform::stop_requests();
        if (signals != signals_seen && stopping_ == 0) {
            stopping_ = platform::last_stop_request();
            say("orlik-gang: signal " + std::to_string(stopping_) +
                ": every run ends its loader and returns its board to 9600 baud");
            pass_on(stopping_);
            ++signals_seen;
            for (auto& b : boards_) {
                b.settle_until.reset(); // no new run
            }
        }
        if (signals != signals_seen) {
            // A second signal is noted and not passed on: each run's clean-up (its loader
            // ended, its board back at 9600 baud, its record) goes on, bounded by the run
            // itself; SIGKILL remains the way to end at once.
            say("orlik-gang: signal " + std::to_string(platform::last_stop_request()) +
                " again: the runs finish their clean-up (a few seconds at most)");
            signals_seen = signals;
        }
        std::vector<const platform::followed_run*> followed;
        bool running = false;
        for (const auto& r : runs_) {
            if (r.run.events_open()) {
                followed.push_back(&r.run);
            }
            running = running || r.pid > 0;
        }
        if (!running && (watch_ == nullptr || stopping_ != 0)) {
            break;
        }
        std::vector<int> also;
        if (watch_ != nullptr && folders_.descriptor() >= 0) {
            also.push_back(folders_.descriptor());
        }
        if (keys_ && keys_->descriptor() >= 0) {
            also.push_back(keys_->descriptor());
        }
        // The wait ends for events, and every 100 ms for the table and for runs that ended.
        // Events that come close together are taken in one wake-up: after one the gang rests
        // until a 50 ms slice is over, so that 32 boards' progress lines do not cost 32 wake-ups
        // where one does (a line waits at most 50 ms, well below what a person reads).
        if (const auto rest = wake_slice - (std::chrono::steady_clock::now() - last_wake);
            rest > std::chrono::steady_clock::duration::zero()) {
            std::this_thread::sleep_for(rest);
        }
        platform::wait_for_runs(followed, also, redraw_ms);
        last_wake = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].run.events_open()) {
                read_events(i);
            }
        }
        const bool notice = watch_ != nullptr && folders_.drain();
        if (keys_) {
            while (const std::optional<char> key = keys_->read_key()) {
                if (*key == 'r' || *key == 'R') {
                    retry_failed();
                }
            }
        }
        reap();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].pid > 0 && runs_[i].exited) {
                read_rest(i);
                finish(i);
            }
        }
        if (watch_ != nullptr && stopping_ == 0) {
            // A busy /dev sends many notices: the ports are looked at no more than 5 times a
            // second, the last notice never left without a look.
            scan_due_ = scan_due_ || notice;
            if ((scan_due_ && now() - last_scan_ >= min_scan_gap_s) ||
                now() - last_scan_ >= rescan_every_s) {
                scan_due_ = false;
                scan();
            }
            start_settled();
        }
        write_metrics(false);
        redraw(false);
    }
    redraw(true);
    write_metrics(true);
    keys_.reset(); // the terminal as it was, before the summary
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
    station_counts counts;
    return gang_run(boards, settings, nullptr, counts).run();
}

int watch_boards(std::vector<board>& slots, const runner_settings& settings,
                 const watch_settings& watch, station_counts& counts) {
    return gang_run(slots, settings, &watch, counts).run();
}

} // namespace gang
