#include "platform/children.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Writes what it can of text to a descriptor; for the child between fork and exec.
void put(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) < 0) {
        return;
    }
}

// In the child: the descriptors, the folder, then the program. Never returns.
[[noreturn]] void become(const spawn_request& request, std::vector<char*>& argv, pid_t parent) {
    if (request.own_group) {
        setpgid(0, 0);
    }
    if (request.end_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the request took effect.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    // Each source is first copied above every target, so that placing one descriptor never
    // closes another's source.
    int highest = 2;
    for (const auto& [from, to] : request.descriptors) {
        highest = std::max({highest, from, to});
    }
    std::vector<int> copies;
    for (const auto& [from, to] : request.descriptors) {
        const int copy = fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
        if (copy < 0) {
            _exit(127);
        }
        copies.push_back(copy);
    }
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
    if (!request.folder.empty() && chdir(request.folder.c_str()) != 0) {
        put(2,
            request.who + ": cannot enter " + request.folder + ": " + std::strerror(errno) + "\n");
        _exit(127);
    }
    execvp(argv[0], argv.data());
    put(2, request.who + ": cannot run " + request.words[0] + ": " + std::strerror(errno) + "\n");
    _exit(127);
}

} // namespace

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
    report.outcome = spawn_outcome::started;
    report.id = pid;
    return report;
}

void signal_children(const std::vector<int>& ids, int number) {
    for (const int id : ids) {
        if (id > 0) {
            kill(id, number);
        }
    }
}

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

} // namespace platform
