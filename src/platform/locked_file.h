// A file held under an exclusive lock while it is read and appended to (the serial-number
// ledger): flock on POSIX systems, LockFileEx on Windows. Processes on one host that lock the
// same file take turns; across hosts (a network file system) the lock is not relied on.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class locked_file {
  public:
    locked_file() = default;
    locked_file(const locked_file&) = delete;
    locked_file& operator=(const locked_file&) = delete;
    // Unlocks and closes.
    ~locked_file();

    // Opens path for reading and appending (created when missing) and waits for its exclusive
    // lock. False with error set (the system's error number) when either fails.
    bool open(const char* path, int& error);
    // The whole file.
    bool read_all(std::string& text, int& error);
    // Appends text in one write and syncs it to the disk before it returns.
    bool append_synced(const std::string& text, int& error);

  private:
    std::intptr_t handle_ = -1;
};

// The system's text for an error number of the calls above.
std::string error_text_of(int error);

} // namespace platform
