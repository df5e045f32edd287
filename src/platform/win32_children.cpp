// The followed runs of orlik-gang on Windows: CreateProcess with the run's handles passed as the
// C runtime's descriptors 0 to 3 (the null device, the console file twice, the events pipe),
// without a console and in a new process group, so that the gang's console keys never reach a
// run; a stop is passed on through an inheritable event whose handle value the run finds in its
// VANTREL_STOP_EVENT. The console's Ctrl-C, Ctrl-Break, close, logoff and shutdown are the
// gang's stop requests.
#include "platform/children.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// The system's text for an error number, without its line end and full stop.
std::string system_text(DWORD error) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    std::string out = text;
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) {
        out = "error ";
        out.append(std::to_string(error));
    }
    return out;
}

// A handle closed with its owner.
class owned_handle {
  public:
    owned_handle() = default;
    explicit owned_handle(HANDLE handle) : handle_(handle) {}
    ~owned_handle() { reset(); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;

    HANDLE get() const { return handle_; }
    bool ok() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (ok()) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

// One word of a command line as the C runtime splits it again: quoted where it holds a space,
// a tab or a quote, with the backslashes before a quote doubled.
std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        return word;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

// The C runtime's flags of an inherited descriptor.
constexpr std::uint8_t fd_open = 0x01;
constexpr std::uint8_t fd_pipe = 0x08;
constexpr std::uint8_t fd_device = 0x40;

// The block that STARTUPINFO's lpReserved2 hands the child's C runtime: the count, a flag byte
// per descriptor, then a handle per descriptor.
std::string descriptor_block(const std::vector<std::pair<HANDLE, std::uint8_t>>& descriptors) {
    const auto count = static_cast<std::uint32_t>(descriptors.size());
    std::string block(sizeof count, '\0');
    std::memcpy(block.data(), &count, sizeof count);
    for (const auto& [handle, flags] : descriptors) {
        block.push_back(static_cast<char>(flags));
    }
    for (const auto& [handle, flags] : descriptors) {
        char bytes[sizeof(HANDLE)];
        std::memcpy(bytes, &handle, sizeof handle);
        block.append(bytes, sizeof bytes);
    }
    return block;
}

void set_inherited(HANDLE handle, bool inherited) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inherited ? HANDLE_FLAG_INHERIT : 0);
}

} // namespace

struct followed_run::state {
    owned_handle process;
    owned_handle events; // the read end of the events pipe
    owned_handle stop;   // the run's stop event
    int pid = -1;
    bool ended = false;
};

followed_run::followed_run() : state_(std::make_unique<state>()) {}
followed_run::~followed_run() = default;
followed_run::followed_run(followed_run&&) noexcept = default;
followed_run& followed_run::operator=(followed_run&&) noexcept = default;

run_start_outcome followed_run::start(const run_request& request, std::string& why) {
    state_ = std::make_unique<state>();
    // Every handle is made uninheritable and is made inheritable only for the CreateProcess
    // call: the gang starts one run at a time, so that no run holds another's pipe open.
    owned_handle console(CreateFileA(request.console_path.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!console.ok() || !CreatePipe(&read_end, &write_end, nullptr, 0)) {
        why = system_text(GetLastError());
        return run_start_outcome::no_console;
    }
    owned_handle events(read_end);
    owned_handle events_in(write_end);
    if (!request.console_mark.empty()) {
        DWORD written = 0;
        // The console file keeps what it can; the run itself does not depend on it.
        WriteFile(console.get(), request.console_mark.data(),
                  static_cast<DWORD>(request.console_mark.size()), &written, nullptr);
    }
    owned_handle null_input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    owned_handle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!null_input.ok() || !stop.ok()) {
        why = system_text(GetLastError());
        return run_start_outcome::failed;
    }
    std::string command_line;
    for (const auto& word : request.words) {
        if (!command_line.empty()) {
            command_line.push_back(' ');
        }
        command_line.append(quoted(word));
    }
    std::string block = descriptor_block({{null_input.get(), fd_open | fd_device},
                                          {console.get(), fd_open},
                                          {console.get(), fd_open},
                                          {events_in.get(), fd_open | fd_pipe}});
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = console.get();
    startup.hStdError = console.get();
    startup.cbReserved2 = static_cast<WORD>(block.size());
    startup.lpReserved2 = reinterpret_cast<LPBYTE>(block.data());
    const HANDLE passed[] = {null_input.get(), console.get(), events_in.get(), stop.get()};
    for (const HANDLE handle : passed) {
        set_inherited(handle, true);
    }
    SetEnvironmentVariableA("VANTREL_STOP_EVENT",
                            std::to_string(reinterpret_cast<std::uintptr_t>(stop.get())).c_str());
    PROCESS_INFORMATION process{};
    const BOOL made = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                     CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr,
                                     &startup, &process);
    const DWORD error = GetLastError();
    SetEnvironmentVariableA("VANTREL_STOP_EVENT", nullptr);
    for (const HANDLE handle : passed) {
        set_inherited(handle, false);
    }
    if (!made) {
        why = system_text(error);
        return run_start_outcome::failed;
    }
    CloseHandle(process.hThread);
    state_->process.reset(process.hProcess);
    state_->pid = static_cast<int>(process.dwProcessId);
    state_->events.reset(events.release());
    state_->stop.reset(stop.release());
    return run_start_outcome::started;
}

bool followed_run::running() const {
    return state_ && state_->pid > 0 && !state_->ended;
}

int followed_run::id() const {
    return state_ ? state_->pid : -1;
}

bool followed_run::events_open() const {
    return state_ && state_->events.ok();
}

void followed_run::read_events(std::string& text) {
    char buffer[4096];
    while (events_open()) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(state_->events.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
            state_->events.reset(); // the run's end of the pipe is closed
            return;
        }
        if (waiting == 0) {
            return;
        }
        DWORD n = 0;
        if (!ReadFile(state_->events.get(), buffer, std::min<DWORD>(waiting, sizeof buffer), &n,
                      nullptr) ||
            n == 0) {
            state_->events.reset();
            return;
        }
        text.append(buffer, n);
    }
}

void followed_run::read_rest(std::string& text) {
    char buffer[4096];
    while (events_open()) {
        DWORD n = 0;
        if (!ReadFile(state_->events.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) {
            state_->events.reset();
            return;
        }
        text.append(buffer, n);
    }
}

std::optional<child_end> followed_run::take_end() {
    if (!running() || WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(state_->process.get(), &code);
    state_->ended = true;
    child_end end;
    end.id = state_->pid;
    end.exited = true;
    end.code = static_cast<int>(code);
    return end;
}

void followed_run::stop(int /*number*/) {
    if (running() && state_->stop.ok()) {
        SetEvent(state_->stop.get());
    }
}

void wait_for_runs(const std::vector<const followed_run*>& runs, const std::vector<int>& /*also*/,
                   int timeout_ms) {
    // An anonymous pipe cannot be waited on: it is looked at every 10 ms until bytes wait in
    // one or the time is over.
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    for (;;) {
        for (const followed_run* run : runs) {
            DWORD waiting = 0;
            if (run->events_open() && (!PeekNamedPipe(run->state_->events.get(), nullptr, 0,
                                                      nullptr, &waiting, nullptr) ||
                                       waiting > 0)) {
                return;
            }
        }
        if (GetTickCount64() >= until) {
            return;
        }
        Sleep(10);
    }
}

namespace {

volatile LONG stop_count = 0;
volatile LONG stop_number = 0;

// The console's events as signal numbers: Ctrl-C and Ctrl-Break as SIGINT, the others as
// SIGTERM. The system ends the process soon after a close, logoff or shutdown event's handler
// returns: the handler then gives the runs the time to wind down first.
BOOL WINAPI on_console_event(DWORD event) {
    const bool key = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    InterlockedExchange(&stop_number, key ? 2 : 15);
    InterlockedIncrement(&stop_count);
    if (!key) {
        Sleep(4500);
    }
    return TRUE;
}

} // namespace

void catch_stop_requests() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int stop_requests() {
    return static_cast<int>(stop_count);
}

int last_stop_request() {
    return static_cast<int>(stop_number);
}

bool take_window_change() {
    // The console's size is read at each redraw; a change shows with the next one.
    return false;
}

bool output_takes_control_sequences() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false; // a file or a pipe
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

window_size output_window() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return {};
    }
    return {static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1),
            static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

std::string own_program() {
    char path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

bool can_run(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace platform
