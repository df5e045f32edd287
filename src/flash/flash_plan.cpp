/*
 * Builds the abort line for an unusable data file; a null path is printed as "(null)".
 */
#include "flash/flash_plan.h"

namespace flash {

std::string data_file_abort_line(const char* path) {
    return std::string("Error opening file ") + (path != nullptr ? path : "(null)") +
           ": process aborted\n";
}

} // namespace flash
