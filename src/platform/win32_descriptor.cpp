#include "platform/descriptor_writer.h"
#include "platform/line_queue.h"

#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// The bytes held for a reader that lags, as much as a Linux pipe holds: beyond them lines are
// left out.
constexpr std::size_t queue_capacity = 64 * 1024;

// The writer thread's own handle, taken by the thread itself, so that a write the reader holds
// up can be cancelled from the thread that closes the queue.
struct writer_thread {
    std::mutex mutex;
    HANDLE handle = nullptr;
    ~writer_thread() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

} // namespace

struct descriptor_writer::state {
    writer_thread thread;
    std::unique_ptr<line_queue> queue;
};

descriptor_writer::descriptor_writer(int fd) : state_(std::make_unique<state>()) {
    if (fd < 0 || _get_osfhandle(fd) == -1) {
        return;
    }
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    writer_thread& thread = state_->thread;
    state_->queue = std::make_unique<line_queue>(
        queue_capacity,
        [file, &thread](const char* text, std::size_t length) {
            {
                std::lock_guard<std::mutex> lock(thread.mutex);
                if (thread.handle == nullptr &&
                    !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                     &thread.handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
                    thread.handle = nullptr;
                }
            }
            // WriteFile on the descriptor's handle: the C runtime's _write would hold its lock on
            // the descriptor while the reader keeps the pipe full.
            while (length > 0) {
                const DWORD chunk = length > 0x10000 ? 0x10000u : static_cast<DWORD>(length);
                DWORD n = 0;
                if (!WriteFile(file, text, chunk, &n, nullptr) || n == 0) {
                    return false;
                }
                text += n;
                length -= n;
            }
            return true;
        },
        [&thread] {
            std::lock_guard<std::mutex> lock(thread.mutex);
            if (thread.handle != nullptr) {
                CancelSynchronousIo(thread.handle);
            }
        });
}

// The queue ends its thread before the thread's handle is closed (members end in reverse).
descriptor_writer::~descriptor_writer() = default;

write_outcome descriptor_writer::write(const char* text, std::size_t length,
                                       std::uint32_t wait_ms) {
    if (!state_->queue) {
        return write_outcome::failed;
    }
    return state_->queue->push(text, length, wait_ms);
}

} // namespace platform
