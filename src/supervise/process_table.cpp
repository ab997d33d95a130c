/*
 * Turns the text of a ps listing into rows for one program, then picks out those that run outside
 * the service manager. parse_process_rows splits each line into words, filters on the command,
 * converts the state and elapsed fields with the two helpers and masks operator keys before
 * storing a row. select_leftovers works on these stored rows, so it splits the masked command
 * again.
 */
#include "supervise/process_table.hpp"

#include "base/text.hpp"
#include "supervise/watcher_support.hpp"

namespace quil::supervise {

namespace {

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string legend_state(std::string_view procps_stat) {
    std::string out(procps_stat);
    if (out.empty()) return out;
    switch (out[0]) {
        // Only the first letter is replaced, so "Ds+" becomes "Us+".
        case 'D':
            out[0] = 'U';
            break;
        case 't':
            out[0] = 'T';
            break;
        case 'X':
            out[0] = 'E';
            break;
        case 'I':
            out[0] = 'S';
            break;
        default:
            break;
    }
    return out;
}

std::uint64_t parse_elapsed(std::string_view text) {
    std::uint64_t days = 0;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        days = parse_u32_text(text.substr(0, dash)).value_or(0);
        text.remove_prefix(dash + 1);
    }
    std::uint64_t sum = 0;
    // Each colon shifts the sum one place in base 60, so mm:ss and hh:mm:ss share the loop. For
    // "1-02:03:04" the sum goes 2, 123, 7384, and one day on top gives 93784.
    while (true) {
        const auto colon = text.find(':');
        sum = sum * 60 + parse_u32_text(text.substr(0, colon)).value_or(0);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return days * 86400 + sum;
}

std::vector<ProcessRow> parse_process_rows(std::string_view ps_output,
                                           std::string_view own_program) {
    std::vector<ProcessRow> rows;
    // A four-field row has an empty command, which an empty name would equal.
    if (own_program.empty()) return rows;
    while (!ps_output.empty()) {
        const auto nl = ps_output.find('\n');
        const std::string_view line = ps_output.substr(0, nl);
        ps_output.remove_prefix(nl == std::string_view::npos ? ps_output.size() : nl + 1);
        const auto w = words(line);
        if (w.size() < 4) continue;
        const auto pid = parse_u32_text(w[0]);
        const auto ppid = parse_u32_text(w[1]);
        if (!pid || !ppid) continue;
        std::string command;
        // Runs of blanks inside the command shrink to one here.
        for (std::size_t i = 4; i < w.size(); ++i) {
            if (i > 4) command += ' ';
            command += w[i];
        }
        // The blank after the name keeps "/bin/app" from matching "/bin/app-helper".
        if (command != own_program &&
            !(starts_with(command, own_program) && command.size() > own_program.size() &&
              command[own_program.size()] == ' ')) {
            continue;
        }
        // A row's command goes into lines and reports: an operator key given on a command
        // line never does.
        rows.push_back(ProcessRow{*pid, *ppid, legend_state(w[2]), parse_elapsed(w[3]),
                                  mask_operator_keys(command)});
    }
    return rows;
}

std::vector<ProcessRow> select_leftovers(const std::vector<ProcessRow>& rows,
                                         std::uint32_t own_pid,
                                         std::optional<std::uint32_t> service_pid) {
    std::vector<ProcessRow> out;
    for (const auto& row : rows) {
        // Without a service pid, the service's own row is not excluded and can be selected.
        if (row.pid == own_pid || (service_pid && row.pid == *service_pid)) continue;
        const auto w = words(row.command);
        std::string args;
        if (w.size() > 1) args = std::string(w[1]);
        if (w.size() > 2) args += " " + std::string(w[2]);
        // At most two arguments are compared, so "service run" matches with further options behind
        // it and under any parent.
        if (args == "service run" || (starts_with(args, "probe") && row.ppid == 1)) {
            out.push_back(row);
        }
    }
    return out;
}

}  // namespace quil::supervise
