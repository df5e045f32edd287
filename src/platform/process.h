// The running process as the events stream names it.
#pragma once

namespace platform {

// The process's own id (getpid, GetCurrentProcessId).
unsigned long current_process_id();

} // namespace platform
