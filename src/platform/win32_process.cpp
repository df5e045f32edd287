/*
 * Gives the calling process's id, from GetCurrentProcessId, as an unsigned long.
 */
#include "platform/process.h"

#include <windows.h>

namespace platform {

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

} // namespace platform
