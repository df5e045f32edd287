#include "run/flash_handoff.h"

#include "platform/file.h"

namespace run {

handoff_report run_flash_phase(serial::link& line, const flash::transfer_plan& plan) {
    handoff_report report;
    // 1. The loader's ready byte: the board may take its time to start the loader, so the wait
    // ends only when the loader answers or falls silent for the whole silence limit.
    // An ENQ is the loader's first offset request: it is ready, and its ACK was lost.
    serial::control answer = serial::control::none;
    {
        serial::open_wait waiting(line, "the loader's ready byte");
        while (answer != serial::control::ack && answer != serial::control::nak &&
               answer != serial::control::enq) {
            if (line.stopped()) {
                return report;
            }
            if (line.silence_limit_reached()) {
                report.outcome = handoff_outcome::silent;
                return report;
            }
            answer = line.wait_control(serial::long_budget);
        }
    }
    // 2. Declined: what the loader says about it is shown.
    if (answer == serial::control::nak) {
        report.outcome = handoff_outcome::declined;
        line.drain_echo(nullptr, 0);
        line.drain_echo(nullptr, 0);
        return report;
    }
    // 3. Ready: the data file goes to the loader, and its last words are shown.
    report.outcome = handoff_outcome::ready;
    line.watcher().loader_ready();
    // The data file is opened again now: it is read as it is sent, and not kept in memory.
    const platform::file_ptr data = platform::open_for_reading(plan.data_path.c_str());
    if (!data) {
        line.out().print("%s", flash::data_file_abort_line(plan.data_path.c_str()).c_str());
        report.transfer.outcome = flash::transfer_outcome::data_file_unopened;
        return report;
    }
    report.transfer = flash::sp_send_file(line, plan, data.get(), answer == serial::control::enq);
    for (int i = 0; i < 3; ++i) {
        line.drain_echo(nullptr, 0);
    }
    return report;
}

} // namespace run
