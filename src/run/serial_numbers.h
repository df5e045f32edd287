// The run's serial number (--serial-at): taken from the ledger after every check and before the
// port is opened, stamped into the plan, and its result written to the ledger when the run ends.
// A run that fails after taking its value (the port included) spoils it; none is given twice.
#pragma once

#include "flash/flash_plan.h"
#include "record/run_record.h"
#include "run/command_line.h"
#include "serial/console.h"
#include "stamp/ledger.h"

#include <optional>
#include <string>

namespace run {

// Takes the next value and puts its bytes into the plan; the record gets the stamp's facts.
// Nothing is taken, and reason says why (its line already printed), when the ledger or the list
// cannot be used, has nothing left, or the stamp does not lie wholly inside one image.
std::optional<stamp::taken_value>
take_serial_number(const serial_settings& serial, serial::console& out, record::run_record& record,
                   flash::transfer_plan& plan, std::string& reason);

// The result line of the value taken: programmed for exit code 0, else spoiled with the
// record's failure. A line that cannot be written is a warning.
void note_serial_result(const serial_settings& serial, const record::run_record& record,
                        const stamp::taken_value& taken, int exit_code, serial::console& out);

} // namespace run
