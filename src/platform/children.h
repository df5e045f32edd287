// Child processes for the tools that supervise others. orlik-sim --boards (Linux): start one
// with its descriptors and folder, pass a signal on, and take the ends of those that have ended
// without waiting for the others. orlik-gang (Linux: posix_children.cpp, Windows:
// win32_children.cpp): a followed run with its console in a file and its events on a pipe, the
// stop requests that reach the supervisor, and the console it draws on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct spawn_request {
    std::vector<std::string> words; // the program (looked up in PATH) and its arguments
    // Descriptors the child gets: (descriptor in this process, number in the child). Every other
    // descriptor opened with close-on-exec stays out of the child.
    std::vector<std::pair<int, int>> descriptors;
    bool null_input = false;      // standard input from /dev/null
    std::string folder;           // the child's working folder; empty: this process's
    bool own_group = false;       // its own process group: a terminal's Ctrl-C does not reach it
    bool end_with_parent = false; // SIGTERM when this process ends first
    // When the program cannot be run: "<who>: cannot run <program>: <reason>" on the child's
    // standard error, and exit code 127.
    std::string who;
};

enum class spawn_outcome { started, failed };

struct spawn_report {
    spawn_outcome outcome = spawn_outcome::failed;
    int id = -1;   // the child's process id when started
    int error = 0; // the system error number when failed
};

spawn_report spawn(const spawn_request& request);

// Sends signal number to each child id greater than 0.
void signal_children(const std::vector<int>& ids, int number);

// How a child ended.
struct child_end {
    int id = -1;
    bool exited = false; // by exit, with code; else by signal
    int code = 0;
    int signal = 0;
};

// The end of one child that has ended, or none when no child has ended (yet); never waits.
std::optional<child_end> reap_child();

// A run that the supervisor follows: the program with its standard input on the null device,
// its standard output and error appended to a console file, and its events on descriptor 3
// through a pipe that only the supervisor reads. It has a process group of its own (Linux) or
// is made without a console in a new process group (Windows), so that the keys of the
// supervisor's terminal never reach it: the supervisor alone passes a stop on. On Linux it ends
// (as on SIGTERM) when the supervisor dies first; on Windows it is given an inheritable stop
// event whose handle is in its VANTREL_STOP_EVENT.
struct run_request {
    std::vector<std::string> words; // the program and its arguments
    std::string console_path;       // standard output and error are appended here
    std::string console_mark;       // written to the console file before the run; may be empty
    std::string who;                // "orlik-gang", for the line of a program that cannot run
};

enum class run_start_outcome { started, no_console, failed };

class followed_run {
  public:
    followed_run();
    ~followed_run();
    followed_run(followed_run&&) noexcept;
    followed_run& operator=(followed_run&&) noexcept;
    followed_run(const followed_run&) = delete;
    followed_run& operator=(const followed_run&) = delete;

    // Starts the run; on a failure the system's text for it in why.
    run_start_outcome start(const run_request& request, std::string& why);
    bool running() const; // started, its end not yet taken
    int id() const;       // the process id; -1 before the start
    bool events_open() const;
    // Appends what the events pipe holds now to text, without waiting; once the pipe has
    // reached its end it is closed.
    void read_events(std::string& text);
    // Appends all that is left, up to the pipe's end: for a run whose process has ended.
    void read_rest(std::string& text);
    // The run's end once its process has ended (taken once); never waits.
    std::optional<child_end> take_end();
    // Passes a stop on: Linux sends the signal number, Windows sets the run's stop event (which
    // the run takes as a Ctrl-Break).
    void stop(int number);

    struct state;

  private:
    friend void wait_for_runs(const std::vector<const followed_run*>& runs,
                              const std::vector<int>& also, int timeout_ms);
    std::unique_ptr<state> state_;
};

// Waits at most timeout_ms until the events of one of the runs, or one of the descriptors in
// also (Linux: a folder watch, the terminal's keys), can be read. The runs that ended are
// noticed by the next take_end().
void wait_for_runs(const std::vector<const followed_run*>& runs, const std::vector<int>& also,
                   int timeout_ms);

// The stop requests that reach the supervisor: Linux SIGINT, SIGTERM and SIGHUP; Windows the
// console's Ctrl-C and Ctrl-Break (as SIGINT, 2) and its close, logoff and shutdown (as
// SIGTERM, 15). A terminal's resize asks for a redraw. SIGPIPE is ignored.
void catch_stop_requests();
// How many stop requests came, and the number of the last.
int stop_requests();
int last_stop_request();
// Whether the terminal's size changed since the last call.
bool take_window_change();

// The console that standard output writes to: whether it is a terminal that takes the control
// sequences of the live table (on Windows, with virtual-terminal processing turned on here),
// and its size, where it tells it.
bool output_takes_control_sequences();
struct window_size {
    std::size_t columns = 0, rows = 0;
};
window_size output_window();

// The program file of this process; empty where the system does not tell it.
std::string own_program();
// Whether a file is there and may be run.
bool can_run(const std::string& path);

} // namespace platform
