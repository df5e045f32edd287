/*
 * Gives the calling process's id from getpid, widened to unsigned long.
 */
#include "platform/process.h"

#include <unistd.h>

namespace platform {

unsigned long current_process_id() {
    return static_cast<unsigned long>(getpid());
}

} // namespace platform
