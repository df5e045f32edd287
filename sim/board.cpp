#include "board.h"

#include "context.h"
#include "loader.h"
#include "monitor.h"
#include "ymodem_receiver.h"

namespace sim {

void board::run_session(session_record& record) {
    constexpr std::size_t flash_block = 64 * 1024;
    // Every session starts with a board just powered up: nothing erased yet, at 9600 baud.
    std::vector<bool> erased((flash_.size() + flash_block - 1) / flash_block, false);
    faults_.reset(options_.byte_faults);
    // A board whose power is switched (--power-file) starts when its power comes on.
    if (line_.power_switched()) {
        line_.wait_power_on();
    }
    line_.start_session(++sessions_);
    line_.set_board_baud(9600);
    line_.arm_faults(false);
    line_.reset_activity();
    const auto garbled_before = line_.counters.garbled;
    const auto faults_before = line_.counters.faults;
    board_context context{line_, options_, faults_, record};
    ymodem_receiver receiver(context);
    loader flash_loader(context, flash_, erased);
    monitor boot_monitor(context, receiver, flash_loader);
    try {
        if (options_.no_prompt) {
            line_.listen_forever();
        }
        boot_monitor.serve();
        record.end = session_outcome::closing;
    } catch (const line_idle&) {
        record.end = session_outcome::idle;
    } catch (const power_lost&) {
        // The loader and everything the monitor was told are gone with the power.
        record.end = session_outcome::power_off;
    }
    // A run that ends inside the session (run_over) leaves these as they were.
    record.final_speed = line_.board_baud();
    record.garbled = line_.counters.garbled - garbled_before;
    record.faults += line_.counters.faults - faults_before;
}

} // namespace sim
