// Child processes for the Linux tools that supervise others (orlik-sim --boards, orlik-gang):
// start one with its descriptors and folder, pass a signal on, and take the ends of those that
// have ended without waiting for the others.
#pragma once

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

} // namespace platform
