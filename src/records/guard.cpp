/*
 * Maps the guard's status records and the owner's lines to JSON, with one table of member and key
 * pairs for each type. Each table is a function-local static, so it is built on the first call,
 * once even when threads race, and later calls return the same object. The status table is the
 * outer one; the pause, readings and lines it contains have tables of their own here, and the
 * owner's lines go through the Codec defined at the end. The owner's six lines are listed in their
 * table and again in the presence test, and the two must name the same members.
 */
#include "records/guard.hpp"

namespace quil::records {

using json::defaulted;
using json::Omit;

namespace {

// Codec<OwnerLines> below is the only user of this table. No key is required, so a mistyped key
// text here would not be reported as missing; the line would just read as unset.
const json::Record<OwnerLines>& owner_lines_record() {
    static const json::Record<OwnerLines> record(
        "OwnerLines",
        {
            defaulted<&OwnerLines::cpu_others_max_fraction>("cpuOthersMaxFraction",
                                                            Omit::WhenUnset),
            defaulted<&OwnerLines::cpu_total_max_fraction>("cpuTotalMaxFraction", Omit::WhenUnset),
            defaulted<&OwnerLines::gpu_others_max_fraction>("gpuOthersMaxFraction",
                                                            Omit::WhenUnset),
            defaulted<&OwnerLines::fan_max_fraction>("fanMaxFraction", Omit::WhenUnset),
            defaulted<&OwnerLines::memory_free_min_fraction>("memoryFreeMinFraction",
                                                             Omit::WhenUnset),
            defaulted<&OwnerLines::gpu_busy_max_fraction>("gpuBusyMaxFraction", Omit::WhenUnset),
        });
    return record;
}

}  // namespace

// The tag carries no data and only selects the overload. `reason`, `settling` and `causes` have no
// Omit, so they are written even when empty or false.
const json::Record<GuardPause>& json_record(json::Tag<GuardPause>) {
    static const json::Record<GuardPause> record(
        "GuardPause", {
                          defaulted<&GuardPause::reason>("reason"),
                          defaulted<&GuardPause::value>("value", Omit::WhenUnset),
                          defaulted<&GuardPause::line>("line", Omit::WhenUnset),
                          defaulted<&GuardPause::settling>("settling"),
                          defaulted<&GuardPause::causes>("causes"),
                      });
    return record;
}

// An absent key is the sign of a reading that was not taken, so unset and false differ:
// `mem_pressure` set to false is written as false, unset it leaves no key.
const json::Record<GuardReadings>& json_record(json::Tag<GuardReadings>) {
    static const json::Record<GuardReadings> record(
        "GuardReadings",
        {
            defaulted<&GuardReadings::cpu_total>("cpuTotal", Omit::WhenUnset),
            defaulted<&GuardReadings::cpu_own>("cpuOwn", Omit::WhenUnset),
            defaulted<&GuardReadings::cpu_others>("cpuOthers", Omit::WhenUnset),
            defaulted<&GuardReadings::gpu_others>("gpuOthers", Omit::WhenUnset),
            defaulted<&GuardReadings::fan>("fan", Omit::WhenUnset),
            defaulted<&GuardReadings::mem_free>("memFree", Omit::WhenUnset),
            defaulted<&GuardReadings::mem_pressure>("memPressure", Omit::WhenUnset),
            defaulted<&GuardReadings::mem_warning>("memWarning", Omit::WhenUnset),
            defaulted<&GuardReadings::gpu_busy>("gpuBusy", Omit::WhenUnset),
        });
    return record;
}

// These are plain doubles without an unset state, so no key is omitted. Lines that hold a
// not-a-number compare unequal even to themselves under the defaulted operator==, and so does a
// GuardStatus that contains them.
const json::Record<GuardLines>& json_record(json::Tag<GuardLines>) {
    using json::NanForNull;
    static const json::Record<GuardLines> record(
        "GuardLines", {
                          defaulted<&GuardLines::cpu_others, NanForNull>("cpuOthers"),
                          defaulted<&GuardLines::cpu_total, NanForNull>("cpuTotal"),
                          defaulted<&GuardLines::gpu_others, NanForNull>("gpuOthers"),
                          defaulted<&GuardLines::fan, NanForNull>("fan"),
                          defaulted<&GuardLines::memory_free, NanForNull>("memoryFree"),
                          defaulted<&GuardLines::settle_fraction, NanForNull>("settleFraction"),
                          defaulted<&GuardLines::gpu_busy, NanForNull>("gpuBusy"),
                          defaulted<&GuardLines::gpu_busy_window_s, NanForNull>("gpuBusyWindowS"),
                      });
    return record;
}

// `reason`, `value` and `line` are members of the status itself, apart from those inside `pause`;
// setting one does not set the other.
const json::Record<GuardStatus>& json_record(json::Tag<GuardStatus>) {
    static const json::Record<GuardStatus> record(
        "GuardStatus", {
                           defaulted<&GuardStatus::state>("state"),
                           defaulted<&GuardStatus::heat>("heat"),
                           defaulted<&GuardStatus::pause>("pause", Omit::WhenUnset),
                           defaulted<&GuardStatus::reason>("reason", Omit::WhenUnset),
                           defaulted<&GuardStatus::value>("value", Omit::WhenUnset),
                           defaulted<&GuardStatus::line>("line", Omit::WhenUnset),
                           defaulted<&GuardStatus::settle_s>("settleS", Omit::WhenUnset),
                           defaulted<&GuardStatus::calm_s>("calmS", Omit::WhenUnset),
                           defaulted<&GuardStatus::one_slot>("oneSlot"),
                           defaulted<&GuardStatus::readings>("readings"),
                           defaulted<&GuardStatus::lines>("lines"),
                           defaulted<&GuardStatus::owner>("owner"),
                           defaulted<&GuardStatus::signals>("signals"),
                       });
    return record;
}

// Tests presence, not size: a line set to 0.0 counts as set. Codec<OwnerLines>::is_unset is the
// negation of this, so a line missing from the test could be dropped by a record that omits unset
// owner lines.
bool any_owner_line(const OwnerLines& l) {
    return l.cpu_others_max_fraction || l.cpu_total_max_fraction || l.gpu_others_max_fraction ||
           l.fan_max_fraction || l.memory_free_min_fraction || l.gpu_busy_max_fraction;
}

std::string write_owner_lines(const OwnerLines& lines) {
    return json::to_json_text(lines, json::Layout::Compact);
}

}  // namespace quil::records

namespace quil::json {

// Defined in this file because the table has internal linkage. Reading and writing share the
// table, so both directions use the same keys.
bool Codec<OwnerLines>::read(Reader& r, OwnerLines& out) {
    return records::owner_lines_record().read(r, out);
}

void Codec<OwnerLines>::write(Writer& w, const OwnerLines& lines) {
    records::owner_lines_record().write(w, lines);
}

}  // namespace quil::json
