// vantrel: programs the flash memory of an Orlik board over a serial line.
#include "platform/platform.h"
#include "run/main_sequence.h"

int main(int argc, char** argv) {
    // Before anything is opened: no port or log may take the number of a closed console.
    platform::open_standard_descriptors();
    return run::run_main(argc, argv, platform::native_host());
}
