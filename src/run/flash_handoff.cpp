#include "run/flash_handoff.h"

#include "platform/file.h"

namespace run {

handoff_report run_flash_phase(serial::link& line, const flash::transfer_plan& plan,
                               std::uint32_t silence_limit_s) {
    handoff_report report;
    // 1. The loader's ready byte: the board may take its time to start the loader, so the wait
    // ends only when the loader answers or falls silent for the whole silence limit.
    // An ENQ is the loader's first offset request: it is ready, and its ACK was lost.
    serial::control answer = serial::control::none;
    {
        serial::silence_clock clock(silence_limit_s, "the loader's ready byte", line.now());
        serial::wait_outcome waited = serial::wait_outcome::budget_spent;
        while (answer != serial::control::ack && answer != serial::control::nak &&
               answer != serial::control::enq) {
            if (line.stopped()) {
                return report;
            }
            if (waited == serial::wait_outcome::silence_limit) {
                report.outcome = handoff_outcome::silent;
                return report;
            }
            const serial::wait_report wait = line.wait_control(serial::long_budget, clock);
            answer = wait.byte;
            waited = wait.outcome;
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
    report.transfer = flash::sp_send_file(line, plan, data.get(), answer == serial::control::enq,
                                          silence_limit_s);
    for (int i = 0; i < 3; ++i) {
        line.drain_echo(nullptr, 0);
    }
    return report;
}

} // namespace run
