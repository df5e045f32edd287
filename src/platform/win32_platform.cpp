// Win32 implementation of the platform layer: the communications API for the
// serial port (CreateFileA, Get/SetCommState, Get/SetCommTimeouts, ReadFile,
// WriteFile, PurgeComm, GetLastError), Sleep-like pauses that Ctrl-C cuts
// short, the console and its key wait.
#include "platform/platform.h"
#include "platform/port_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <conio.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they build on.
#include <mmsystem.h>
#include <winternl.h>

namespace platform {

const long read_aborted_error = ERROR_OPERATION_ABORTED; // 995

namespace {

using clock = std::chrono::steady_clock;

// The signal number of a console event, as the exit code reports it: Ctrl-C and
// Ctrl-Break as SIGINT (130), closing the console window, logging off and
// shutting down as SIGTERM (143).
constexpr int sigint_number = 2;
constexpr int sigterm_number = 15;

volatile LONG pending_signal = 0;
HANDLE stop_event = nullptr; // set with the first console event: pauses end at once

// The clean-up after a console event (the final ESC, the closing command, 9600 baud, the
// record, the final event) takes a fraction of a second; where something in it hangs, the
// process ends once this time has passed since the first event.
constexpr DWORD cleanup_bound_ms = 2000;

DWORD WINAPI end_overdue_cleanup(LPVOID) {
    Sleep(cleanup_bound_ms);
    ExitProcess(128 + static_cast<UINT>(pending_signal));
}

BOOL WINAPI on_console_event(DWORD event) {
    const int number =
        event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? sigint_number : sigterm_number;
    // A second event while the run is winding down is noted and changes nothing: the clean-up
    // goes on, bounded by the watch the first one started.
    if (InterlockedCompareExchange(&pending_signal, number, 0) == 0) {
        SetEvent(stop_event);
        if (HANDLE watch = CreateThread(nullptr, 0, end_overdue_cleanup, nullptr, 0, nullptr)) {
            CloseHandle(watch);
        }
    }
    if (number == sigterm_number) {
        // The system ends the process when this handler returns; give the run
        // the time to send the final ESC and the closing command first (the
        // main thread's exit ends this wait).
        Sleep(4500);
    }
    return TRUE;
}

// A supervisor (orlik-gang) that starts this run without a console passes a stop on through an
// inheritable manual-reset event whose handle value it puts in VANTREL_STOP_EVENT: the event
// set is taken as a Ctrl-Break. A value that is not the decimal handle of an event is ignored.
DWORD WINAPI wait_supervisor_stop(LPVOID event) {
    if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) {
        on_console_event(CTRL_BREAK_EVENT);
    }
    return 0;
}

bool is_event(HANDLE handle) {
    using query_object = LONG(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<query_object>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    DWORD flags = 0;
    if (query == nullptr || !GetHandleInformation(handle, &flags)) {
        return false;
    }
    alignas(8) unsigned char buffer[1024] = {};
    ULONG length = 0;
    if (query(handle, ObjectTypeInformation, buffer, sizeof buffer - sizeof(wchar_t), &length) <
        0) {
        return false;
    }
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring name(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t));
    return name == L"Event";
}

void follow_supervisor_stop() {
    const char* value = std::getenv("VANTREL_STOP_EVENT");
    if (value == nullptr || *value == '\0' || std::strlen(value) > 19 ||
        std::strspn(value, "0123456789") != std::strlen(value)) {
        return;
    }
    const auto handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
    // The programs this run starts do not hold the handle: the value means nothing to them.
    _putenv_s("VANTREL_STOP_EVENT", "");
    if (handle == nullptr || !is_event(handle)) {
        return;
    }
    if (HANDLE waiter = CreateThread(nullptr, 0, wait_supervisor_stop, handle, 0, nullptr)) {
        CloseHandle(waiter);
    }
}

// The system's text for an error number, without the CR LF, spaces and full stop it ends with
// (the caller's sentence goes on); empty where the system has none.
std::string system_message(DWORD error) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    return std::string(text, length);
}

// The kind of failure an error of the open stands for: access denied on a port is another
// program that has it open.
open_outcome failure_kind(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return open_outcome::busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return open_outcome::missing;
    default:
        return open_outcome::other;
    }
}

class win32_port final : public serial_port {
  public:
    explicit win32_port(HANDLE handle) : handle_(handle) {}
    ~win32_port() override { CloseHandle(handle_); }
    win32_port(const win32_port&) = delete;
    win32_port& operator=(const win32_port&) = delete;

    bool get_state(comm_state& state) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb)) {
            return fail();
        }
        dcb_ = dcb;
        have_dcb_ = true;
        state.baud_rate = dcb.BaudRate;
        state.byte_size = dcb.ByteSize;
        state.parity = dcb.Parity;
        state.stop_bits = dcb.StopBits;
        state.discard_null = dcb.fNull != 0;
        return true;
    }

    bool set_state(const comm_state& state) override {
        if (!have_dcb_) {
            comm_state ignored;
            if (!get_state(ignored)) {
                return false;
            }
        }
        DCB dcb = dcb_;
        dcb.BaudRate = state.baud_rate;
        dcb.ByteSize = state.byte_size;
        dcb.Parity = state.parity;
        dcb.StopBits = state.stop_bits;
        dcb.fNull = state.discard_null ? TRUE : FALSE;
        // Every byte value must pass: a port left with XON/XOFF on by an earlier
        // program would swallow the 0x11 and 0x13 of the loader and the images.
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fBinary = TRUE; // the only mode Win32 supports
        if (!SetCommState(handle_, &dcb)) {
            return fail();
        }
        dcb_ = dcb;
        baud_ = state.baud_rate;
        return true;
    }

    bool get_timeouts(comm_timeouts& timeouts) override {
        COMMTIMEOUTS t{};
        if (!GetCommTimeouts(handle_, &t)) {
            return fail();
        }
        timeouts.read_interval = t.ReadIntervalTimeout;
        timeouts.read_total_multiplier = t.ReadTotalTimeoutMultiplier;
        timeouts.read_total_constant = t.ReadTotalTimeoutConstant;
        timeouts.write_total_multiplier = t.WriteTotalTimeoutMultiplier;
        timeouts.write_total_constant = t.WriteTotalTimeoutConstant;
        return true;
    }

    bool set_timeouts(const comm_timeouts& timeouts) override {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = timeouts.read_interval;
        t.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
        t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
        t.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
        t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
        return SetCommTimeouts(handle_, &t) ? true : fail();
    }

    bool read(std::uint8_t& byte, std::uint32_t& count) override {
        count = 0;
        if (pending_signal != 0) {
            error_ = ERROR_OPERATION_ABORTED;
            return false;
        }
        if (gone_) {
            return false;
        }
        DWORD got = 0;
        if (!ReadFile(handle_, &byte, 1, &got, nullptr)) {
            return fail();
        }
        count = got;
        return true;
    }

    bool write(const std::uint8_t* data, std::uint32_t length, std::uint32_t& written) override {
        written = 0;
        const auto start = clock::now();
        DWORD put = 0;
        if (!WriteFile(handle_, data, length, &put, nullptr)) {
            written = put;
            return fail();
        }
        written = put;
        // The bytes leave the port one after another; remember when the last one will have gone.
        sent_by_ = std::max(sent_by_, start) + wire_time(put, baud_);
        return true;
    }

    void wait_sent() override {
        // FlushFileBuffers returns when the driver's transmit queue is empty; a
        // USB adapter's driver may return early, so the time on the wire is also
        // accounted from the speed.
        FlushFileBuffers(handle_);
        const auto now = clock::now();
        if (sent_by_ > now) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(sent_by_ - now).count();
            Sleep(static_cast<DWORD>(left + 1));
        }
    }

    void purge() override {
        PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR);
        sent_by_ = clock::now();
    }

    long last_error() const override { return error_; }
    bool gone() const override { return gone_; }

    std::uint32_t queued_input() override {
        COMSTAT status{};
        DWORD errors = 0;
        return ClearCommError(handle_, &errors, &status) ? status.cbInQue : 0;
    }

  private:
    // The errors ReadFile, WriteFile and the settings calls give once the device has been
    // removed (a USB adapter pulled out) or its driver has lost it.
    static bool is_gone_error(DWORD error) {
        switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_UNIT:
        case ERROR_NOT_READY:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_IO_DEVICE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
            return true;
        default:
            return false;
        }
    }

  public:
    bool set_dtr(bool set) override { return escape(set ? SETDTR : CLRDTR); }
    bool set_rts(bool set) override { return escape(set ? SETRTS : CLRRTS); }
    bool set_break(bool on) override {
        return (on ? SetCommBreak(handle_) : ClearCommBreak(handle_)) ? true : fail();
    }

  private:
    bool escape(DWORD function) { return EscapeCommFunction(handle_, function) ? true : fail(); }

    bool fail() {
        const DWORD error = GetLastError();
        error_ = static_cast<long>(error);
        if (is_gone_error(error)) {
            gone_ = true;
        }
        return false;
    }

    HANDLE handle_;
    long error_ = 0;
    bool gone_ = false;
    DCB dcb_{};
    bool have_dcb_ = false;
    std::uint32_t baud_ = 0;
    clock::time_point sent_by_{};
};

class win32_host final : public host {
  public:
    win32_host() {
        stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
        follow_supervisor_stop();
        // Pauses of a few milliseconds must not become the default 15.6 ms tick:
        // the reply windows of the protocols are counted in milliseconds.
        timeBeginPeriod(1);
    }

    open_report open_port(const char* name) override {
        // No sharing: a port that another program holds cannot be opened.
        const std::string path = port_device(name);
        HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            open_report report;
            report.outcome = failure_kind(error);
            // "\\.\COMn" is only the form that reaches COMn: the name is the device.
            report.device = name;
            report.error = static_cast<long>(error);
            report.message = system_message(error);
            return report;
        }
        open_report report = opened(std::make_unique<win32_port>(handle));
        report.device = name;
        return report;
    }

    void console_write(const char* text, std::size_t length) override {
        // Text mode: the C runtime writes "\n" as CR LF, as Windows consoles expect.
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    bool console_is_terminal() const override {
        // A console has a mode; a file or a pipe has none.
        DWORD mode = 0;
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        const bool console = output != nullptr && output != INVALID_HANDLE_VALUE &&
                             GetConsoleMode(output, &mode) != 0;
        // The colour's SGR sequences: a Windows 10 console shows them once it is asked to
        // (Windows Terminal always does); an older one refuses, and --color=never or NO_COLOR
        // keeps them off.
        if (console && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
            SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
        return console;
    }

    void hold_ms(std::uint32_t milliseconds) override { Sleep(milliseconds); }

    void pause_ms(std::uint32_t milliseconds) override {
        if (pending_signal == 0) {
            WaitForSingleObject(stop_event, milliseconds);
        }
    }

    void wait_key() override {
        if (pending_signal != 0) {
            return;
        }
        std::fflush(stdout);
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (input == nullptr || input == INVALID_HANDLE_VALUE) {
            return;
        }
        if (GetConsoleMode(input, &mode)) {
            _getch(); // one key, not echoed
            return;
        }
        // No console: one byte of the input, or its end, stands for the key.
        char key;
        DWORD got = 0;
        ReadFile(input, &key, 1, &got, nullptr);
    }

    int interrupted() const override { return static_cast<int>(pending_signal); }

    bool keyboard_is_terminal() const override {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    }

    std::string environment(const char* name) const override {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }
};

} // namespace

// COMn (any n) is opened as \\.\COMn, the form that also reaches ports above 9; other names
// (\\.\COM12, a device path) are used as given.
std::string port_device(const char* name) {
    if (com_number(name) != 0 && name[0] != '\\') {
        return std::string("\\\\.\\") + name;
    }
    return name;
}

std::string host::error_text(long error) const {
    const std::string text = system_message(static_cast<DWORD>(error));
    return !text.empty() ? text : "error " + std::to_string(error);
}

bool descriptor_is_open(int fd) {
    return fd >= 0 && _get_osfhandle(fd) != -1;
}

// The C runtime keeps no access mode of an inherited descriptor, and a probing write could be
// read as the end of the stream: an open descriptor is taken, and a write that fails says so.
bool descriptor_is_writable(int fd) {
    return descriptor_is_open(fd);
}

// A process started without standard handles has descriptors 0..2 closed; the port is a handle
// of its own, but a log opened with the C runtime would take one of those numbers.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1) {
            continue;
        }
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            _dup2(null_device, fd);
            _close(null_device);
        }
    }
}

bool path_exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) {
        return "";
    }
    return std::string(name, length);
}

log_open_outcome open_log(const char* path, int& fd) {
    // Windows has no FIFOs in the file system; a named pipe without a server fails to open.
    fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd >= 0 ? log_open_outcome::opened : log_open_outcome::failed;
}

bool log_ends_torn(int fd, const char* path) {
    struct _stat64 facts {};
    if (_fstat64(fd, &facts) != 0 || (facts.st_mode & _S_IFREG) == 0 || facts.st_size == 0) {
        return false;
    }
    const int reader = _open(path, _O_RDONLY | _O_BINARY);
    if (reader < 0) {
        return false;
    }
    char last = '\n';
    const bool torn = _lseeki64(reader, facts.st_size - 1, SEEK_SET) == facts.st_size - 1 &&
                      _read(reader, &last, 1) == 1 && last != '\n';
    _close(reader);
    return torn;
}

bool write_whole(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const unsigned chunk = length > 0x10000 ? 0x10000u : static_cast<unsigned>(length);
        const int n = _write(fd, text, chunk);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_descriptor(int fd) {
    if (fd >= 0) {
        _close(fd);
    }
}

void end_by_signal(int signal_number) {
    // A console program ends with its exit code: 128 + the number, as documented.
    if (signal_number > 0) {
        std::fflush(nullptr);
        ExitProcess(128 + static_cast<UINT>(signal_number));
    }
}

host& native_host() {
    static win32_host instance;
    return instance;
}

} // namespace platform
