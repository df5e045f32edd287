#include "platform/command.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// The environment of the tool with each added variable in the place of one of the same name.
std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : added) {
            replaced = replaced || text.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : added) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

void sleep_ms(long milliseconds) {
    timespec pause{0, milliseconds * 1000000L};
    nanosleep(&pause, nullptr);
}

} // namespace

command_report run_command(const std::string& command,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           std::uint32_t limit_ms) {
    command_report report;
    // Everything the child needs is made before the fork: after it only calls that are safe
    // there are made.
    std::vector<std::string> entries = environment_with(environment);
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};

    const pid_t child = fork();
    if (child < 0) {
        report.error = errno;
        return report;
    }
    if (child == 0) {
        // Its own process group, so that a command that does not end is killed with what it
        // started, and a terminal's Ctrl-C does not cut the power-off short.
        setpgid(0, 0);
        // The signals the tool ignores for itself (a full disk, a reader that went away) are
        // the command's to meet as programs usually do.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_input = open("/dev/null", O_RDONLY);
        if (null_input < 0 || dup2(null_input, 0) < 0 || dup2(2, 1) < 0) {
            _exit(127);
        }
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    setpgid(child, child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status)) {
                report.outcome = command_outcome::exited;
                report.status = WEXITSTATUS(status);
            } else {
                report.outcome = command_outcome::signalled;
                report.status = WTERMSIG(status);
            }
            return report;
        }
        if (ended < 0 && errno != EINTR) {
            report.error = errno;
            return report;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            report.outcome = command_outcome::timed_out;
            return report;
        }
        sleep_ms(5);
    }
}

} // namespace platform
