/*
 * Runs and watches child processes on Linux. spawn forks and execs a program with its descriptors
 * remapped. followed_run builds on it: the child's output goes to a console file and its events
 * come back through a pipe on its descriptor 3, which wait_for_runs polls and read_events drains.
 * Signal handlers only set flags, which the supervisor reads through stop_requests,
 * last_stop_request and take_window_change; those flags only change once catch_stop_requests has
 * installed the handlers.
 */
#include "platform/children.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Writes what it can of text to a descriptor; for the child between fork and exec.
void put(int fd, const std::string& text) {
    // A short or failed write is ignored; callers have nowhere to report it.
    if (write(fd, text.data(), text.size()) < 0) {
        return;
    }
}

// In the child: the descriptors, the folder, then the program. Never returns.
[[noreturn]] void become(const spawn_request& request, std::vector<char*>& argv, pid_t parent) {
    if (request.own_group) {
        // A new process group of its own keeps the child out of the group that the terminal's
        // Ctrl-C is sent to.
        setpgid(0, 0);
    }
    if (request.end_with_parent) {
        // The kernel sends the child SIGTERM when its parent ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the request took effect.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    // Each source is first copied above every target, so that placing one descriptor never
    // closes another's source.
    int highest = 2;
    // Starting at 2 keeps the copies above the standard descriptors even when no pair names a
    // higher number.
    for (const auto& [from, to] : request.descriptors) {
        highest = std::max({highest, from, to});
    }
    std::vector<int> copies;
    for (const auto& [from, to] : request.descriptors) {
        // Each copy gets the lowest free number above highest, with close-on-exec. For example,
        // the pairs {5,1}, {5,2} and {7,3} copy 5 to 8 and 9, and 7 to 10. The copies vanish at
        // exec, while the dup2 targets, which lose that flag, survive.
        const int copy = fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
        if (copy < 0) {
            _exit(127);
        }
        copies.push_back(copy);
    }
    // Standard input is placed before the pairs, so a pair whose target is 0 would replace it. The
    // null device is opened close-on-exec, so only its copy at 0 survives exec.
    if (request.null_input) {
        const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_input < 0 || dup2(null_input, 0) < 0) {
            _exit(127);
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (dup2(copies[i], request.descriptors[i].second) < 0) {
            _exit(127);
        }
    }
    // The folder is entered after the descriptors are placed, so the error text goes to the
    // child's remapped descriptor 2.
    if (!request.folder.empty() && chdir(request.folder.c_str()) != 0) {
        put(2,
            request.who + ": cannot enter " + request.folder + ": " + std::strerror(errno) + "\n");
        _exit(127);
    }
    // execvp only returns when it failed; every failure in the child ends with status 127.
    execvp(argv[0], argv.data());
    put(2, request.who + ": cannot run " + request.words[0] + ": " + std::strerror(errno) + "\n");
    _exit(127);
}

} // namespace

// The words are copied so that argv points at modifiable characters that outlive the fork, and
// argv ends with nullptr as execvp needs. An empty list gives EINVAL without forking. The parent's
// pid is taken before the fork so that the child can compare getppid() with it.
spawn_report spawn(const spawn_request& request) {
    spawn_report report;
    if (request.words.empty()) {
        report.error = EINVAL;
        return report;
    }
    std::vector<std::string> words = request.words;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        become(request, argv, parent);
    }
    if (pid < 0) {
        report.error = errno;
        return report;
    }
    // Started only means the fork worked; a failed exec shows later as an exit with code 127.
    report.outcome = spawn_outcome::started;
    report.id = pid;
    return report;
}

// Ids of 0 or below are skipped: kill with 0 or -1 would signal a whole process group or every
// process.
void signal_children(const std::vector<int>& ids, int number) {
    for (const int id : ids) {
        if (id > 0) {
            kill(id, number);
        }
    }
}

// Gives nullopt while no child has ended or when there are no children. The code is 0 unless the
// child exited normally, and the signal is 0 unless a signal ended it.
std::optional<child_end> reap_child() {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
        return std::nullopt;
    }
    child_end end;
    end.id = pid;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

// Kept behind a pointer, so moving a followed_run moves the ownership of the pipe; the destructor
// closes the read end once.
struct followed_run::state {
    int pid = -1;
    int events = -1; // the read end of the events pipe
    bool ended = false;

    ~state() {
        if (events >= 0) {
            close(events);
        }
    }
};

followed_run::followed_run() : state_(std::make_unique<state>()) {}
followed_run::~followed_run() = default;
followed_run::followed_run(followed_run&&) noexcept = default;
followed_run& followed_run::operator=(followed_run&&) noexcept = default;

run_start_outcome followed_run::start(const run_request& request, std::string& why) {
    // A fresh state drops any earlier run's pipe, whose destructor closes it.
    state_ = std::make_unique<state>();
    const int console =
        open(request.console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int pipe_ends[2] = {-1, -1};
    // Both failures share the no_console outcome and the errno text.
    if (console < 0 || pipe2(pipe_ends, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        if (console >= 0) {
            close(console);
        }
        return run_start_outcome::no_console;
    }
    if (!request.console_mark.empty()) {
        // The console file keeps what it can; the run itself does not depend on it.
        put(console, request.console_mark);
    }
    spawn_request child;
    child.words = request.words;
    // The child's standard output and error both go to the console file, and the pipe's write end
    // becomes its descriptor 3.
    child.descriptors = {{console, 1}, {console, 2}, {pipe_ends[1], 3}};
    child.null_input = true;
    child.own_group = true;
    child.end_with_parent = true;
    child.who = request.who;
    const spawn_report started = spawn(child);
    // The parent closes its copies of the console and of the write end right away, so the read end
    // sees end of file once the child's side of the pipe is closed.
    close(console);
    close(pipe_ends[1]);
    if (started.outcome != spawn_outcome::started) {
        close(pipe_ends[0]);
        why = std::strerror(started.error);
        return run_start_outcome::failed;
    }
    // Non-blocking, so that read_events returns when the pipe is empty instead of waiting.
    fcntl(pipe_ends[0], F_SETFL, fcntl(pipe_ends[0], F_GETFL) | O_NONBLOCK);
    state_->pid = started.id;
    state_->events = pipe_ends[0];
    return run_start_outcome::started;
}

bool followed_run::running() const {
    return state_ && state_->pid > 0 && !state_->ended;
}

int followed_run::id() const {
    return state_ ? state_->pid : -1;
}

bool followed_run::events_open() const {
    return state_ && state_->events >= 0;
}

// Appends everything that is available now. Any read error, such as EAGAIN on an empty pipe, ends
// the call and keeps the pipe. End of file closes the pipe, so events_open turns false and the
// loop ends.
void followed_run::read_events(std::string& text) {
    char buffer[4096];
    while (events_open()) {
        const ssize_t n = read(state_->events, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return; // nothing more for now
        }
        if (n == 0) {
            close(state_->events);
            state_->events = -1;
            return;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Back in blocking mode, read_events waits until end of file and so collects every event the child
// wrote before its side closed.
void followed_run::read_rest(std::string& text) {
    if (events_open()) {
        fcntl(state_->events, F_SETFL, fcntl(state_->events, F_GETFL) & ~O_NONBLOCK);
        read_events(text);
    }
}

// Waits only for this run's pid. Once the end is taken, ended makes running() false and later
// calls give nullopt. reap_child, which waits for any child, can collect this status first, and
// then this waitpid never matches.
std::optional<child_end> followed_run::take_end() {
    if (!running()) {
        return std::nullopt;
    }
    int status = 0;
    if (waitpid(state_->pid, &status, WNOHANG) != state_->pid) {
        return std::nullopt;
    }
    state_->ended = true;
    child_end end;
    end.id = state_->pid;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

// Does nothing once the end has been taken.
void followed_run::stop(int number) {
    if (running()) {
        kill(state_->pid, number);
    }
}

// Returns when a watched pipe or an extra descriptor is readable, when a signal interrupts the
// wait, or after timeout_ms. It reads nothing itself; callers follow it with read_events.
void wait_for_runs(const std::vector<const followed_run*>& runs, const std::vector<int>& also,
                   int timeout_ms) {
    std::vector<pollfd> watched;
    for (const followed_run* run : runs) {
        if (run->events_open()) {
            watched.push_back({run->state_->events, POLLIN, 0});
        }
    }
    for (const int fd : also) {
        watched.push_back({fd, POLLIN, 0});
    }
    poll(watched.data(), watched.size(), timeout_ms);
}

namespace {

// The only state a signal handler may touch. The count keeps two signals apart that come
// before the supervisor looks (a second Ctrl-C right after the first would otherwise read as
// one).
volatile std::sig_atomic_t stop_signal = 0;
// stop_requests grows by one for each signal, so a caller that compares it with the last value it
// saw notices a second Ctrl-C.
volatile std::sig_atomic_t stop_signals = 0;
volatile std::sig_atomic_t window_changed = 0;

void on_signal(int number) {
    stop_signal = number;
    stop_signals = stop_signals + 1;
}

void on_window_change(int /*number*/) {
    window_changed = 1;
}

} // namespace

// The stop signals have no SA_RESTART, so a blocking call they interrupt fails with EINTR and its
// loop can notice the stop. SIGPIPE is ignored, so a write to a pipe whose reader has gone fails
// with EPIPE instead of ending the process.
void catch_stop_requests() {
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

int stop_requests() {
    return stop_signals;
}

int last_stop_request() {
    return stop_signal;
}

// Reads and clears the flag, so any number of resizes before a look asks for one redraw.
bool take_window_change() {
    const bool changed = window_changed != 0;
    window_changed = 0;
    return changed;
}

bool output_takes_control_sequences() {
    return isatty(1) != 0;
}

// The columns and rows of the terminal on standard output; the empty window_size when it is not a
// terminal.
window_size output_window() {
    winsize size{};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return {};
    }
    return {size.ws_col, size.ws_row};
}

// readlink does not terminate the text. A result that fills the whole buffer may be cut, so it
// gives empty, as a failure does.
std::string own_program() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && static_cast<std::size_t>(n) < sizeof path
               ? std::string(path, static_cast<std::size_t>(n))
               : std::string();
}

// Checks execute permission for the process's real user, as access does.
bool can_run(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

} // namespace platform
