// vantrel: programs the flash memory of an Orlik board over a serial line.
#include "platform/platform.h"
#include "record/exit_codes.h"
#include "run/main_sequence.h"

int main(int argc, char** argv) {
    // Before anything is opened: no port or log may take the number of a closed console.
    platform::open_standard_descriptors();
    const int code = run::run_main(argc, argv, platform::native_host());
    // A run that a signal stopped has done its clean-up (the board at 9600 baud, the record,
    // the final event, the console); it ends by that signal, so that a shell stops its chain.
    if (code > record::exit_signal_base) {
        platform::end_by_signal(code - record::exit_signal_base);
    }
    return code;
}
