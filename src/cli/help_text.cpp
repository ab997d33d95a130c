/*
 * Lays out help screens and usage lines as plain text from a command's description. render_help
 * puts together the about text, the usage line and up to three sections, whose writers first
 * measure their widest entry, then decide once for the whole section whether descriptions stand
 * beside the entries or below them. Usage lines for help and for errors share arg_usage, so both
 * order arguments alike. missing_required_usage returns the separate pieces for an error message
 * instead of a finished line. Widths are counted in display columns, not bytes.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/text.hpp"
#include "cli/utf8_text.hpp"
#include "cli/value_parsers.hpp"

namespace quil::cli {

namespace {

// Fixed, so the layout does not depend on the terminal in use.
constexpr std::size_t k_term_width = 100;
constexpr std::string_view k_tab = "  ";
constexpr std::size_t k_tab_width = 2;
// Follows k_tab, so a description on its own line starts after 2 + 8 = 10 spaces.
constexpr std::string_view k_next_line_indent = "        ";
// "-s, " before a long name: room kept for the short form in every option's column.
constexpr std::size_t k_short_size = 4;

// Each usage piece brings its own trailing space; this removes the last one.
void trim_end_spaces(std::string& s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

bool contains_whitespace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// True when some visible option is optional and is neither help nor version. Required options do
// not count, because arg_usage spells them out by name.
bool needs_options_tag(const Command& cmd) {
    for (const Arg& a : cmd.args()) {
        if (a.is_positional()) continue;
        // Checked by name here and by action on the next line, so a help option under another name
        // is passed over too.
        if (a.long_name == "help" || a.long_name == "version") continue;
        if (a.action == ArgAction::help || a.action == ArgAction::version) continue;
        if (a.hidden || a.required) continue;
        return true;
    }
    return false;
}

// A group as a usage line shows it: its members between angle brackets, split by "|".
std::string group_usage(const Command& cmd, const ArgGroup& g) {
    std::string out = "<";
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        // An id that names no argument is skipped.
        const Arg* a = cmd.find_arg(g.members[i]);
        if (a == nullptr) continue;
        if (i != 0) out += '|';
        // A positional shows its bare value name, as the group already supplies the angle
        // brackets.
        out += a->is_positional() ? a->value_name : a->display();
    }
    return out + ">";
}

// The required arguments, then `incls`, each once: options first, then groups named in
// `incls` (whose members are then left out), then positionals by position with every listed
// positional after them.
std::string arg_usage(const Command& cmd, const std::vector<std::string>& incls) {
    // May hold the same argument twice, once as required and once from `incls`. Options are later
    // made unique by their text, positionals by their index.
    std::vector<const Arg*> wanted;
    for (const Arg& a : cmd.args()) {
        if (a.required) wanted.push_back(&a);
    }
    std::vector<std::string> groups;
    std::vector<std::string> group_members;
    for (const std::string& id : incls) {
        if (const Arg* a = cmd.find_arg(id)) {
            wanted.push_back(a);
        } else if (const ArgGroup* g = cmd.find_group(id)) {
            std::string text = group_usage(cmd, *g);
            if (std::find(groups.begin(), groups.end(), text) == groups.end())
                groups.push_back(text);
            group_members.insert(group_members.end(), g->members.begin(), g->members.end());
        }
    }
    // Membership also hides a required argument, so it is not shown both alone and inside its
    // group.
    const auto in_group = [&](const std::string& id) {
        return std::find(group_members.begin(), group_members.end(), id) != group_members.end();
    };
    std::vector<std::string> options;
    // One slot for each position. Index 2 put into an empty list makes three slots, and those
    // still empty at the end are skipped when the line is joined.
    std::vector<std::optional<std::string>> positionals;
    for (const Arg* a : wanted) {
        if (in_group(a->id)) continue;
        std::string text = a->stylized(true);
        if (a->is_positional()) {
            if (positionals.size() < a->index + 1) positionals.resize(a->index + 1);
            positionals[a->index] = std::move(text);
        } else if (std::find(options.begin(), options.end(), text) == options.end()) {
            options.push_back(std::move(text));
        }
    }
    // Adds the positionals nobody asked for, in their optional style. A slot already filled keeps
    // its required style.
    for (const Arg& a : cmd.args()) {
        if (!a.is_positional() || a.hidden || in_group(a.id)) continue;
        if (positionals.size() < a.index + 1) positionals.resize(a.index + 1);
        if (!positionals[a.index]) positionals[a.index] = a.stylized(false);
    }
    std::string out;
    for (const std::string& o : options)
        out += o + " ";
    for (const std::string& g : groups)
        out += g + " ";
    for (const auto& p : positionals) {
        if (p) out += *p + " ";
    }
    return out;
}

// The usage line for an error, built around the arguments in `used`. Unlike help_usage it has no
// "[OPTIONS]" and mentions a subcommand only when one is required.
std::string smart_usage(const Command& cmd, const std::vector<std::string>& used) {
    std::string out;
    const std::string bin = cmd.usage_name_fallback();
    if (!bin.empty()) out += bin + " ";
    out += arg_usage(cmd, used);
    if (cmd.is_subcommand_required()) out += "<COMMAND>";
    trim_end_spaces(out);
    return out;
}

// The notes after a description, for example "[default: 30] [possible values: a, b]". Values with
// white space are quoted so their limits stay visible, and a flag without a value gets no notes.
std::string spec_values(const Arg& a) {
    std::vector<std::string> parts;
    if (a.takes_value() && a.default_value) {
        const std::string& d = *a.default_value;
        parts.push_back("[default: " + (contains_whitespace(d) ? debug_quoted(d) : d) + "]");
    }
    const auto& possible = possible_values(a.type);
    if (a.takes_value() && !possible.empty()) {
        std::string list;
        for (std::size_t i = 0; i < possible.size(); ++i) {
            if (i != 0) list += ", ";
            list += contains_whitespace(possible[i]) ? debug_quoted(possible[i]) : possible[i];
        }
        parts.push_back("[possible values: " + list + "]");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += ' ';
        out += parts[i];
    }
    return out;
}

// Whether a text of `help_width` columns after an entry column of `taken` must go to the next
// line: only when the entries take a large share of the width and the text would overflow.
bool overflows(std::size_t taken, std::size_t help_width) {
    // The first test keeps the unsigned subtraction from wrapping. With 41 columns taken, 59
    // remain, so a text of 60 moves down and one of 59 stays. With 40 taken the share is not above
    // 0.40, and the text stays however long it is.
    return k_term_width >= taken &&
           static_cast<float>(taken) / static_cast<float>(k_term_width) > 0.40f &&
           help_width > k_term_width - taken;
}

void write_help_part(std::string& out, const std::string& about, const std::string& details,
                     bool next_line, std::size_t longest) {
    if (next_line) {
        out += '\n';
        out += k_tab;
        out += k_next_line_indent;
    }
    // The column where later lines of the text begin. Beside the entries it is `longest` plus the
    // two-space margin and the two-space gap, so 24 when `longest` is 20.
    const std::size_t spaces =
        next_line ? k_tab.size() + k_next_line_indent.size() : longest + k_tab_width * 2;
    std::string help = about;
    // The joining space is added only when there is a description before the notes.
    if (!details.empty()) {
        if (!help.empty()) help += ' ';
        help += details;
    }
    std::string indented;
    // Only line breaks already in the text are indented; long lines are not wrapped here.
    for (const char c : help) {
        indented += c;
        if (c == '\n') indented.append(spaces, ' ');
    }
    out += indented;
}

// Takes the list by value because it is sorted here.
void write_args(std::string& out, std::vector<const Arg*> args, bool positional) {
    // Two columns are enough for a bare flag such as "-v", which the loop does not measure.
    std::size_t longest = 2;
    for (const Arg* a : args) {
        if (a->takes_value() || !a->long_name.empty() || a->short_name == 0) {
            const std::size_t width = display_width(a->display()) + (positional ? 0 : k_short_size);
            longest = std::max(longest, width);
        }
    }
    // Positionals sort by index. Options sort by display order, then by a text: -v gives "v0" and
    // -V gives "v1", so the lower case comes first, and a long-only option uses its name. "{"
    // sorts after the ASCII letters, which puts options with neither name last.
    const auto key = [&](const Arg* a) {
        if (positional) return std::make_tuple(a->index, std::string());
        std::string k;
        if (a->short_name != 0) {
            char c = a->short_name;
            const bool lower = c >= 'a' && c <= 'z';
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            k = std::string(1, c) + (lower ? '0' : '1');
        } else if (!a->long_name.empty()) {
            k = a->long_name;
        } else {
            k = "{" + a->id;
        }
        return std::make_tuple(a->display_order, k);
    };
    std::stable_sort(args.begin(), args.end(),
                     [&](const Arg* x, const Arg* y) { return key(x) < key(y); });
    // One overflowing entry moves the descriptions of the whole section down, so that they all
    // start in the same column.
    const bool next_line = std::any_of(args.begin(), args.end(), [&](const Arg* a) {
        const std::size_t taken = longest + k_tab_width * 2;
        return overflows(taken, display_width(a->help) + display_width(spec_values(*a)));
    });
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Arg& a = *args[i];
        if (i != 0) out += '\n';
        out += k_tab;
        if (a.short_name != 0) {
            out += '-';
            out += a.short_name;
        } else if (!a.long_name.empty()) {
            // Stands in for "-s, " so that long names line up whether or not there is a short
            // form.
            out += "    ";
        }
        if (!a.long_name.empty()) {
            if (a.short_name != 0) out += ", ";
            out += "--" + a.long_name;
        }
        out += a.suffix();
        if (!next_line) {
            std::size_t pad = 0;
            if (!a.is_positional()) {
                const std::size_t self = display_width(a.display()) + k_short_size;
                // Makes every description start at `longest` + 4. With `longest` 20, a long option
                // 10 wide has `self` 14 and gets 8 spaces: 2 + 4 + 10 + 8 = 24. An option with
                // only a short name prints no four-column room, so those 4 are given back: "-v"
                // gets 20, and 2 + 2 + 20 = 24.
                pad = longest + (a.long_name.empty() ? k_tab_width + 4 : k_tab_width) - self;
            } else {
                pad = longest + k_tab_width - display_width(a.display());
            }
            out.append(pad, ' ');
        }
        write_help_part(out, a.help, spec_values(a), next_line, longest);
    }
}

void write_subcommands(std::string& out, const Command& cmd) {
    std::vector<const Command*> subs;
    std::size_t longest = 2;
    for (const Command& c : cmd.subcommands()) {
        // Left out before measuring, so a hidden name cannot widen the column.
        if (c.is_hidden()) continue;
        subs.push_back(&c);
        longest = std::max(longest, display_width(c.name()));
    }
    // Display order decides first, and the name breaks ties.
    std::stable_sort(subs.begin(), subs.end(), [](const Command* x, const Command* y) {
        return std::make_tuple(x->display_order(), x->name()) <
               std::make_tuple(y->display_order(), y->name());
    });
    // The same all-or-nothing choice as in write_args, but with the about text alone, since
    // subcommands carry no notes.
    const bool next_line = std::any_of(subs.begin(), subs.end(), [&](const Command* c) {
        return overflows(longest + k_tab_width * 2, display_width(c->about_text()));
    });
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (i != 0) out += '\n';
        out += k_tab;
        out += subs[i]->name();
        if (!next_line) out.append(longest + k_tab_width - display_width(subs[i]->name()), ' ');
        write_help_part(out, subs[i]->about_text(), {}, next_line, longest);
    }
}

}  // namespace

std::string help_usage(const Command& cmd) {
    std::string out;
    const std::string bin = cmd.usage_name_fallback();
    if (!bin.empty()) out += bin + " ";
    if (needs_options_tag(cmd)) out += "[OPTIONS] ";
    out += arg_usage(cmd, {});
    // A command whose subcommands are all hidden shows no placeholder here.
    if (cmd.has_visible_subcommands())
        out += cmd.is_subcommand_required() ? "<COMMAND>" : "[COMMAND]";
    trim_end_spaces(out);
    return out;
}

// An empty `used` gives the general usage line, the same as on the help screen.
std::string usage_with_title(const Command& cmd, const std::vector<std::string>& used) {
    return "Usage: " + (used.empty() ? help_usage(cmd) : smart_usage(cmd, used));
}

std::vector<std::string> missing_required_usage(const Command& cmd,
                                                const std::vector<std::string>& extra,
                                                const ArgMatches& matches) {
    std::vector<std::string> options;
    std::vector<std::optional<std::string>> positionals;
    const auto add = [&](const Arg& a) {
        // An argument the user gave is not missing, even when it is listed as required.
        if (matches.is_explicit(a.id)) return;
        std::string text = a.stylized(true);
        if (a.is_positional()) {
            if (positionals.size() < a.index + 1) positionals.resize(a.index + 1);
            positionals[a.index] = std::move(text);
        } else if (std::find(options.begin(), options.end(), text) == options.end()) {
            options.push_back(std::move(text));
        }
    };
    for (const Arg& a : cmd.args()) {
        if (a.required) add(a);
    }
    // Ids that name no argument, such as those of groups, are ignored.
    for (const std::string& id : extra) {
        if (const Arg* a = cmd.find_arg(id)) add(*a);
    }
    // Positionals follow the options in order of position, and empty slots drop out.
    for (auto& p : positionals) {
        if (p) options.push_back(std::move(*p));
    }
    return options;
}

std::string render_help(const Command& cmd) {
    std::vector<const Arg*> positionals;
    std::vector<const Arg*> options;
    for (const Arg& a : cmd.args()) {
        // Hidden arguments reach neither list, so they take no part in the width measurements.
        if (a.hidden) continue;
        (a.is_positional() ? positionals : options).push_back(&a);
    }
    const bool subcommands = cmd.has_visible_subcommands();

    std::string out;
    if (!cmd.about_text().empty()) out += cmd.about_text() + "\n";
    // The leading line break leaves a blank line after the about text, or a blank first line when
    // there is none.
    out += "\nUsage: " + help_usage(cmd);
    if (subcommands || !positionals.empty() || !options.empty()) {
        out += "\n\n";
        // Tells whether a section is still to be the first, so blank lines stand between sections
        // and not before the first heading.
        bool first = true;
        if (subcommands) {
            first = false;
            out += "Commands:\n";
            write_subcommands(out, cmd);
        }
        if (!positionals.empty()) {
            if (!first) out += "\n\n";
            first = false;
            out += "Arguments:\n";
            write_args(out, positionals, true);
        }
        if (!options.empty()) {
            if (!first) out += "\n\n";
            out += "Options:\n";
            write_args(out, options, false);
        }
    }
    // A blank first line (no about text) is dropped, trailing white space too.
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
        // Looks at the first line only. Without an about text that line is a lone line break,
        // which is erased so the screen starts with "Usage: "; an about text is kept.
        if (trim_text(std::string_view(out).substr(0, nl + 1)).empty()) out.erase(0, nl + 1);
    }
    // Trimming first and adding one line break after gives exactly one at the end, whatever the
    // last section wrote.
    out.resize(trim_end(out).size());
    out += '\n';
    return out;
}

std::string render_version(const Command& cmd) {
    return cmd.name() + " " + cmd.version_text() + "\n";
}

}  // namespace quil::cli
