/*
 * Runs a command line through cmd /c as a child process and reports how it ended. The child gets
 * the tool's environment with the given variables put in, reads from NUL, and writes both of its
 * output streams to the tool's standard error. The call waits at most limit_ms for the child. If
 * the process cannot start, only error is set. If the wait runs out, the child is ended and
 * timed_out is reported. Otherwise the exit status is reported.
 */
#include "platform/command.h"

#include <windows.h>

#include <cstring>

namespace platform {

namespace {

// The environment block of the tool (sorted name=value strings, each ended by a zero, the block
// by one more) with each added variable in the place of one of the same name.
std::string environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::string block;
    if (char* strings = GetEnvironmentStringsA(); strings != nullptr) {
        // Each entry is skipped past its own ending zero, and the walk stops at the empty string
        // that closes the block.
        for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
            const std::string text = entry;
            bool replaced = false;
            for (const auto& [name, value] : added) {
                // Names match without regard to case, as Windows names do: with added {"Path",
                // "x"}, the 5 chars "Path=" match "PATH=C:\...", so that inherited entry is
                // dropped.
                replaced =
                    replaced || _strnicmp(text.c_str(), (name + "=").c_str(), name.size() + 1) == 0;
            }
            if (!replaced) {
                block += text;
                block += '\0';
            }
        }
        // The text has already been copied into block, so the system's block can be freed here.
        FreeEnvironmentStringsA(strings);
    }
    // The added variables come after all the inherited entries that were kept.
    for (const auto& [name, value] : added) {
        block += name + "=" + value;
        block += '\0';
    }
    block += '\0';
    return block;
}

// Closes a handle when it goes out of scope.
struct handle_guard {
    HANDLE handle;
    ~handle_guard() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

} // namespace

command_report run_command(const std::string& command,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           std::uint32_t limit_ms) {
    command_report report;
    std::string block = environment_block(environment);
    // Going through cmd /c lets the command use the shell's built-in commands and redirections.
    std::string line = "cmd /c " + command;

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    // The NUL handle has to be inheritable to reach the child, and CreateProcessA below is passed
    // TRUE for inheriting handles.
    inherit.bInheritHandle = TRUE;
    handle_guard null_input{CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr)};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.handle;
    // The child's standard output goes to the tool's standard error, like its errors.
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // line.data() is passed as a writable buffer because CreateProcessA may change the command
    // line in place. The block is read as ANSI strings because no Unicode flag is given.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr,
                        &startup, &process)) {
        report.error = static_cast<long>(GetLastError());
        return report;
    }
    // From here on, both handles are closed on every return.
    handle_guard process_handle{process.hProcess};
    handle_guard thread_handle{process.hThread};
    // A timeout and a failed wait are both treated as a timeout. The second, unbounded wait makes
    // sure the child has really ended before the report returns. A limit_ms of INFINITE waits for
    // as long as the child runs.
    if (WaitForSingleObject(process.hProcess, limit_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        report.outcome = command_outcome::timed_out;
        return report;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    report.outcome = command_outcome::exited;
    // The exit code is cast to int, so 0xC0000005 becomes a negative status.
    report.status = static_cast<int>(status);
    return report;
}

} // namespace platform
