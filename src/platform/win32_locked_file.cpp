/*
 * Holds a file open and exclusively locked over its whole range for the life of the object.
 * Through that handle, the whole file can be read back from its start, and text can be appended
 * and flushed to disk. handle_ stores the HANDLE as an integer, and -1 means no file is open. Each
 * failure puts a system error code in error, which error_text_of turns into text.
 */
#include "platform/locked_file.h"

#include <cstring>
#include <windows.h>

namespace platform {

namespace {

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

locked_file::~locked_file() {
    if (handle_ != -1) {
        OVERLAPPED whole{};
        // The unlock range has to match the one locked in open: offset 0, with MAXDWORD for both
        // the low and high length.
        UnlockFileEx(handle_of(handle_), 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(handle_of(handle_));
    }
}

bool locked_file::open(const char* path, int& error) {
    const HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY, this call waits until any other holder releases the
    // range.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        error = static_cast<int>(GetLastError());
        CloseHandle(file);
        // Resetting handle_ to -1 keeps the destructor from unlocking or closing a handle that is
        // already closed.
        handle_ = -1;
        return false;
    }
    return true;
}

bool locked_file::read_all(std::string& text, int& error) {
    const HANDLE file = handle_of(handle_);
    text.clear();
    // The read starts at offset 0 because an earlier append leaves the file pointer at the end.
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            error = static_cast<int>(GetLastError());
            return false;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) {
            return true;
        }
        text.append(buffer, got);
    }
}

bool locked_file::append_synced(const std::string& text, int& error) {
    const HANDLE file = handle_of(handle_);
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file, end, nullptr, FILE_END)) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    DWORD put = 0;
    // A short write is counted as a failure, just like a failed call.
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ||
        put != text.size()) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    // Flushing makes sure the text is on disk before true is returned.
    if (!FlushFileBuffers(file)) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    return true;
}

std::string error_text_of(int error) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::size_t length = std::strlen(text);
    // Trailing CR, LF and full stops are stripped, so "Access is denied.\r\n" becomes "Access is
    // denied". A code with no system text gives an empty string.
    while (length > 0 &&
           (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    return text;
}

} // namespace platform
