/*
 * Takes a serial number from the ledger for a run, stamps its bytes into the transfer plan and the
 * run record, and later writes the value's result to the ledger. Both ledger lines carry the
 * members built by run_members. The run id made at take time is kept in the record's stamp facts
 * so that the result line repeats it. note_serial_result is meant to follow a take that succeeded.
 */
#include "run/serial_numbers.h"

#include "platform/process.h"

namespace run {

namespace {

// What each ledger line of the run says of it.
std::string run_members(const record::run_record& record, const std::string& run_id) {
    // An empty host, label or batch becomes JSON null. The port and the run id are always written
    // as strings. The members have no surrounding braces, so they can be spliced into a ledger
    // line.
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? std::string("null") : record::json_string(text);
    };
    // The time is read on each call, so the take line and the result line carry their own times.
    return "\"time\":\"" + record::utc_time(std::chrono::system_clock::now()) +
           "\",\"host\":" + text_or_null(record.host) +
           ",\"port\":" + record::json_string(record.port) +
           ",\"label\":" + text_or_null(record.label) + ",\"batch\":" + text_or_null(record.batch) +
           ",\"run_id\":" + record::json_string(run_id);
}

} // namespace

std::optional<stamp::taken_value>
take_serial_number(const serial_settings& serial, serial::console& out, record::run_record& record,
                   flash::transfer_plan& plan, std::string& reason) {
    // The run's id: its start, host and process, the same in the ledger and the record.
    const std::string run_id = record::utc_time(record.start) + "/" + record.host + "/" +
                               std::to_string(platform::current_process_id());
    stamp::ledger_request request;
    request.ledger_path = serial.ledger;
    request.list_path = serial.list;
    request.start = serial.start;
    request.format = &serial.format;
    request.address = *serial.at;
    request.run_members = run_members(record, run_id);
    // This check is handed to take_value. It returns empty when a stamp of that many bytes at the
    // address lies inside one image, and the refusal text otherwise.
    const auto check = [&](const std::vector<std::uint8_t>& bytes) {
        const stamp::stamp_place place = stamp::locate(plan, *serial.at, bytes.size());
        return place.outcome == stamp::place_outcome::inside
                   ? std::string()
                   : stamp::place_refusal(plan, place, *serial.at, bytes.size());
    };
    stamp::take_report report = stamp::take_value(request, check);
    if (report.outcome != stamp::take_outcome::taken) {
        out.print_toned(serial::tone::failure, "%s", report.refusal.c_str());
        // The refusal is printed as it stands, and reason drops its final character (its line end)
        // and then a trailing full stop. A refusal "X.\n" gives the reason "X".
        reason = report.refusal.substr(0, report.refusal.size() - 1);
        if (!reason.empty() && reason.back() == '.') {
            reason.pop_back();
        }
        return std::nullopt;
    }
    const stamp::taken_value& taken = report.taken;
    // Locating again gives the image and offset for the taken bytes, which the check has already
    // accepted as inside.
    const stamp::stamp_place place = stamp::locate(plan, *serial.at, taken.bytes.size());
    plan.stamp = flash::planned_stamp{place.image, place.within, taken.bytes};
    record::stamp_facts facts;
    facts.value = stamp::value_json(taken);
    facts.bytes = stamp::hex_bytes(taken.bytes);
    facts.address = *serial.at;
    facts.ledger = serial.ledger;
    facts.run_id = run_id;
    record.stamp = facts;
    // The image is shown one-based: a place.image of 0 prints "image 1".
    out.print("Serial number %s at 0x%X (image %zu, offset 0x%X).\n",
              stamp::value_text(taken.value).c_str(), static_cast<unsigned>(*serial.at),
              place.image + 1, static_cast<unsigned>(place.within));
    // The warning needs both a warn level and a known remaining count. With warn 10 and 9 left it
    // says "9 serial numbers"; with 1 left it uses the singular.
    if (serial.warn && taken.remaining && *taken.remaining < *serial.warn) {
        out.print_toned(serial::tone::warning, "Warning: only %llu serial number%s left.\n",
                        static_cast<unsigned long long>(*taken.remaining),
                        *taken.remaining == 1 ? "" : "s");
    }
    return report.taken;
}

// The run id comes from the record's stamp, or is empty without one. A ledger write that fails
// only prints a warning and leaves the exit code untouched.
void note_serial_result(const serial_settings& serial, const record::run_record& record,
                        const stamp::taken_value& taken, int exit_code, serial::console& out) {
    std::string error;
    const bool programmed = exit_code == 0;
    if (!stamp::record_result(
            serial.ledger, taken, programmed, programmed ? std::string() : record.failure,
            run_members(record, record.stamp ? record.stamp->run_id : ""), error)) {
        out.print_toned(serial::tone::warning,
                        "Warning: the serial ledger %s did not take the result of %s: %s.\n",
                        serial.ledger, stamp::value_text(taken.value).c_str(), error.c_str());
    }
}

} // namespace run
