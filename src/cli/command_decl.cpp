/*
 * Builds and queries the tree of commands that parsing and help output work on. Chained setters
 * fill a Command, and arg() and subcommand() draw display numbers from one counter per command, so
 * the order of declaration matters. Once the declarations are in, build() appends the generated
 * help and version entries to that one command, and build_subcommand() steps down a level, passing
 * the names for usage lines on and building the child. The find functions return pointers into the
 * command's own vectors, so adding an entry may invalidate them.
 */
#include "cli/command_decl.hpp"

#include <algorithm>
#include <utility>

namespace quil::cli {

namespace {

// Changes ASCII letters only, whatever the locale; underscores and other bytes pass through, so
// "installer_exit" gives "INSTALLER_EXIT".
std::string upper_snake(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// The override stands in for `required` and affects positionals only; an option's value is in
// angle brackets either way. A flag takes no value and gives an empty text.
std::string Arg::suffix(std::optional<bool> req_override) const {
    std::string out;
    if (!takes_value()) return out;
    const bool req = req_override.value_or(required);
    if (!is_positional()) {
        out += " <";
        out += value_name;
        out += '>';
        return out;
    }
    // A positional that may be left out, or may take no value at all, is bracketed; one that
    // takes several values ends in "...".
    const bool optional = action == ArgAction::append || !req;
    out += optional ? "[" : "<";
    out += value_name;
    out += optional ? "]" : ">";
    if (action == ArgAction::append) out += "...";
    return out;
}

// The long name wins when both names exist. A positional has neither, so the result is its
// placeholder alone.
std::string Arg::stylized(std::optional<bool> req_override) const {
    std::string out;
    if (!long_name.empty()) {
        out = "--" + long_name;
    } else if (short_name != 0) {
        out = std::string("-") + short_name;
    }
    out += suffix(req_override);
    return out;
}

std::string Arg::display() const {
    return stylized(std::nullopt);
}

Arg flag_arg(std::string id, std::string long_name) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.action = ArgAction::set_true;
    return a;
}

Arg option_arg(std::string id, std::string long_name, ValueType type) {
    Arg a;
    // Must come before `id` is moved from on the next line.
    a.value_name = upper_snake(id);
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.type = type;
    return a;
}

Arg positional_arg(std::string id, ValueType type) {
    Arg a;
    a.value_name = upper_snake(id);
    a.id = std::move(id);
    a.type = type;
    return a;
}

Command::Command(std::string name) : m_name(std::move(name)) {}

Command& Command::about(std::string text) {
    m_about = std::move(text);
    return *this;
}

Command& Command::version(std::string text) {
    m_version = std::move(text);
    return *this;
}

Command& Command::hide(bool hidden) {
    m_hidden = hidden;
    return *this;
}

Command& Command::subcommand_required(bool on) {
    m_subcommand_required = on;
    return *this;
}

Command& Command::arg_required_else_help(bool on) {
    m_arg_required_else_help = on;
    return *this;
}

Command& Command::arg(Arg a) {
    if (!a.is_positional()) {
        // The value 999 doubles as "not set". An argument with an order of its own keeps it but
        // still uses up a number, so later entries do not shift.
        if (a.display_order == k_default_display_order) a.display_order = m_next_display_order;
        ++m_next_display_order;
    } else if (a.index == 0) {
        // The new argument is not in m_args yet: with two positionals present, the next one gets
        // index 3.
        a.index =
            1 + static_cast<std::size_t>(std::count_if(
                    m_args.begin(), m_args.end(), [](const Arg& x) { return x.is_positional(); }));
    }
    m_args.push_back(std::move(a));
    return *this;
}

Command& Command::group(ArgGroup g) {
    m_groups.push_back(std::move(g));
    return *this;
}

Command& Command::subcommand(Command c) {
    // Options and subcommands share the counter: after two options, the first subcommand gets 2.
    // The child's own counter is not touched.
    c.m_display_order = m_next_display_order++;
    m_subcommands.push_back(std::move(c));
    return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
    for (const Arg& a : m_args) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

const ArgGroup* Command::find_group(std::string_view id) const {
    for (const ArgGroup& g : m_groups) {
        if (g.id == id) return &g;
    }
    return nullptr;
}

const Arg* Command::find_long(std::string_view long_name) const {
    for (const Arg& a : m_args) {
        // The check for empty keeps an empty search text from matching a positional or an option
        // that has only a short name.
        if (!a.long_name.empty() && a.long_name == long_name) return &a;
    }
    return nullptr;
}

const Arg* Command::find_short(char32_t c) const {
    for (const Arg& a : m_args) {
        // Going through unsigned char stops a byte above 0x7F from being sign-extended to a huge
        // code point where char is signed.
        if (a.short_name != 0 &&
            static_cast<char32_t>(static_cast<unsigned char>(a.short_name)) == c) {
            return &a;
        }
    }
    return nullptr;
}

const Arg* Command::find_positional(std::size_t index) const {
    for (const Arg& a : m_args) {
        if (a.is_positional() && a.index == index) return &a;
    }
    return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
    for (const Command& c : m_subcommands) {
        if (c.m_name == name) return &c;
    }
    return nullptr;
}

Command* Command::find_subcommand(std::string_view name) {
    for (Command& c : m_subcommands) {
        if (c.m_name == name) return &c;
    }
    return nullptr;
}

bool Command::has_positionals() const {
    return std::any_of(m_args.begin(), m_args.end(),
                       [](const Arg& a) { return a.is_positional(); });
}

bool Command::has_visible_subcommands() const {
    return std::any_of(m_subcommands.begin(), m_subcommands.end(),
                       [](const Command& c) { return c.m_name != "help" && !c.m_hidden; });
}

// Run this after the declarations: a version set later gets no flag, and a subcommand added to an
// empty list later brings no `help`. Children are not built here. Without the m_built guard a
// second call would append the generated entries twice.
void Command::build() {
    if (m_built) return;
    m_built = true;
    // The parser's own arguments take no display number, so they are listed last.
    if (m_help_flag) {
        Arg help;
        help.id = "help";
        help.short_name = 'h';
        help.long_name = "help";
        help.action = ArgAction::help;
        help.help = "Print help";
        // Goes straight into m_args because arg() would replace the default order with the next
        // number.
        m_args.push_back(std::move(help));
    }
    if (!m_version.empty()) {
        Arg version;
        version.id = "version";
        version.short_name = 'V';
        version.long_name = "version";
        version.action = ArgAction::version;
        version.help = "Print version";
        m_args.push_back(std::move(version));
    }
    if (m_help_subcommand && !m_subcommands.empty()) {
        Command help("help");
        help.m_about = "Print this message or the help of the given subcommand(s)";
        // With both switches off and no version, building the `help` command itself adds nothing
        // to it, so `help` does not nest.
        help.m_help_flag = false;
        help.m_help_subcommand = false;
        Arg names;
        names.id = "subcommand";
        names.value_name = "COMMAND";
        names.action = ArgAction::append;
        names.help = "Print help for the subcommand(s)";
        names.index = 1;
        help.m_args.push_back(std::move(names));
        m_subcommands.push_back(std::move(help));
    }
}

// Returns null for an unknown name. `help` is found only once this command has been built. Names
// already set are kept; otherwise they grow by one word a level, as in "quillon-edge",
// "quillon-edge service", "quillon-edge service run".
Command* Command::build_subcommand(std::string_view name) {
    Command* sc = find_subcommand(name);
    if (sc == nullptr) return nullptr;
    if (!sc->m_usage_name) {
        // Without a program name the subcommand's usage shows its own name alone.
        sc->m_usage_name = m_bin_name ? *m_bin_name + " " + sc->m_name : sc->m_name;
    }
    if (!sc->m_bin_name) {
        sc->m_bin_name = m_bin_name ? *m_bin_name + " " + sc->m_name : sc->m_name;
    }
    sc->build();
    return sc;
}

std::string Command::bin_name_fallback() const {
    return m_bin_name.value_or(m_name);
}

// Falls back from the usage name to the bin name and then to the declared name, so a command that
// never had a name passed down still shows one.
std::string Command::usage_name_fallback() const {
    if (m_usage_name) return *m_usage_name;
    return bin_name_fallback();
}

}  // namespace quil::cli
