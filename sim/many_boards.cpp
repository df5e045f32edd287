#include "many_boards.h"

#include "line.h"

#include "platform/children.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace fs = std::filesystem;

namespace {

std::string board_file(const many_boards_plan& plan, int k, const char* ending) {
    return (fs::path(plan.dir) / ("board-" + std::to_string(k) + ending)).string();
}

struct board_process {
    int id = -1;
    bool ended = false;
    int code = 0;
};

// Starts board K as a single board: this same program with the board's arguments, its standard
// output in DIR/board-K.log, ended when the line ends. It inherits the held-back signals and
// takes them once its handlers are in place.
bool start_board(const many_boards_plan& plan, int k, board_process& board) {
    const std::string log = board_file(plan, k, ".log");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "orlik-sim: board %d: %s: %s\n", k, log.c_str(), std::strerror(errno));
        board.ended = true;
        board.code = 1;
        return true;
    }
    platform::spawn_request request;
    request.words = {"/proc/self/exe"};
    const std::vector<std::string> args = board_arguments(plan, k);
    request.words.insert(request.words.end(), args.begin(), args.end());
    request.descriptors = {{out, STDOUT_FILENO}};
    request.end_with_parent = true;
    request.who = "orlik-sim";
    const platform::spawn_report started = platform::spawn(request);
    ::close(out);
    if (started.outcome != platform::spawn_outcome::started) {
        std::fprintf(stderr, "orlik-sim: fork: %s\n", std::strerror(started.error));
        return false;
    }
    board.id = started.id;
    return true;
}

} // namespace

std::vector<std::string> board_arguments(const many_boards_plan& plan, int k) {
    std::vector<std::string> args = plan.common;
    const std::vector<std::string> own = {
        "--link",   board_file(plan, k, ""),
        "--flash",  board_file(plan, k, ".flash"),
        "--report", board_file(plan, k, ".json"),
        "--seed",   std::to_string(plan.seed + static_cast<unsigned>(k) - 1)};
    args.insert(args.end(), own.begin(), own.end());
    if (static_cast<std::size_t>(k) <= plan.own.size()) {
        const auto& extra = plan.own[static_cast<std::size_t>(k) - 1];
        args.insert(args.end(), extra.begin(), extra.end());
    }
    return args;
}

int serve_many_boards(const many_boards_plan& given) {
    std::error_code error;
    fs::create_directories(given.dir, error);
    if (error || !fs::is_directory(given.dir)) {
        std::fprintf(stderr, "orlik-sim: --dir %s: %s\n", given.dir.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return 1;
    }
    // The links go out as absolute paths: a port name that is a relative path would not do
    // for a tool started from another folder (vantrel -c takes a path from /).
    many_boards_plan plan = given;
    plan.dir = fs::absolute(given.dir, error).lexically_normal().string();
    if (plan.dir.size() > 1 && plan.dir.back() == '/') {
        plan.dir.pop_back();
    }
    // A link left by an earlier run must not pass for a board that is ready.
    for (int k = 1; k <= plan.boards; ++k) {
        ::unlink(board_file(plan, k, "").c_str());
    }

    // The parent takes its signals and its boards' ends synchronously (sigtimedwait), so that it
    // sleeps between events and never misses one. The boards inherit the mask until they have
    // put their own handlers in place.
    sigset_t events;
    sigemptyset(&events);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&events, s);
    }
    sigprocmask(SIG_BLOCK, &events, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(stdout);
    std::fflush(stderr);

    std::vector<board_process> boards(static_cast<std::size_t>(plan.boards));
    int started = 0;
    for (int k = 1; k <= plan.boards; ++k) {
        if (!start_board(plan, k, boards[static_cast<std::size_t>(k) - 1])) {
            break;
        }
        ++started;
    }

    auto pass_on = [&](int number) {
        std::vector<int> ids;
        for (const board_process& b : boards) {
            if (!b.ended) {
                ids.push_back(b.id);
            }
        }
        platform::signal_children(ids, number);
    };
    auto reap = [&]() {
        while (const std::optional<platform::child_end> end = platform::reap_child()) {
            for (board_process& b : boards) {
                if (b.id == end->id) {
                    b.ended = true;
                    b.code = end->exited ? end->code : 3;
                }
            }
        }
    };
    auto all_ended = [&]() {
        return std::all_of(boards.begin(), boards.end(),
                           [](const board_process& b) { return b.id <= 0 || b.ended; });
    };
    // Waits for the next signal or board end, at most timeout_ms (-1: without limit); true when
    // a signal for the boards came (it is passed on).
    auto next_event = [&](long timeout_ms) {
        siginfo_t info{};
        int number;
        if (timeout_ms < 0) {
            number = sigwaitinfo(&events, &info);
        } else {
            const timespec wait{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000};
            number = sigtimedwait(&events, &info, &wait);
        }
        if (number == SIGCHLD || number < 0) {
            reap();
            return false;
        }
        pass_on(number);
        return true;
    };

    // 1. Every board's terminal exists (its link resolves) before the list goes out.
    bool stopping = started < plan.boards;
    int failed_board = 0;
    if (stopping) {
        pass_on(SIGTERM);
    }
    for (int k = 1; k <= plan.boards && !stopping; ++k) {
        const std::string link = board_file(plan, k, "");
        struct stat st {};
        while (::stat(link.c_str(), &st) != 0) {
            if (next_event(10)) {
                stopping = true;
                break;
            }
            if (boards[static_cast<std::size_t>(k) - 1].ended) {
                failed_board = k;
                stopping = true;
                pass_on(SIGTERM);
                break;
            }
        }
    }
    if (!stopping) {
        // 2. The list: one link path a line, in board order, and nothing else from the parent.
        for (int k = 1; k <= plan.boards; ++k) {
            std::printf("%s\n", board_file(plan, k, "").c_str());
        }
        std::fflush(stdout);
    } else if (failed_board != 0) {
        std::fprintf(stderr, "orlik-sim: board %d ended before its terminal was ready\n",
                     failed_board);
    }

    // 3. Until every board has ended; signals go on to all of them.
    reap();
    while (!all_ended()) {
        next_event(-1);
    }
    int code = started < plan.boards ? 1 : 0;
    for (const board_process& b : boards) {
        code = std::max(code, b.code);
    }
    if (failed_board != 0) {
        code = std::max(code, 1);
    }
    return code;
}

} // namespace sim
