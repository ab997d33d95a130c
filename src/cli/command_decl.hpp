// Declarations of a command line: commands, their arguments and subcommands.
//
// The parser (arg_parser.hpp) and the help writer (help_text.hpp) read these; the program's own
// tree is built in command_tree.cpp. The model, its defaults and every text the parser prints
// follow the behaviour of the Rust command-line parser clap 4 (default features: no terminal
// width detection, no colour when writing to a pipe), so that help, usage and error texts come
// out the same byte for byte.
//
// Thread-safety: a Command is an ordinary value; parsing mutates it (bin names, built state),
// so give each parse its own tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::cli {

// How a value of an option or positional is read (value_parsers.hpp).
enum class ValueType {
    text,     // any UTF-8 text, the empty text included
    path,     // any bytes except the empty value
    u64,      // decimal, the whole unsigned 64-bit range
    u32,      // decimal, 0 to 4294967295
    u16,      // decimal, 0 to 65535
    i32,      // decimal, -2147483648 to 2147483647
    f64,      // decimal floating point
    boolean,  // exactly "true" or "false"
};

enum class ArgAction {
    set,       // takes exactly one value; given twice is an error
    set_true,  // a flag: present means true
    append,    // takes any number of values (the `help` subcommand's names)
    help,      // prints help
    version,   // prints the version
};

inline constexpr std::size_t k_default_display_order = 999;

struct Arg {
    std::string id;
    char short_name = 0;    // 0: none
    std::string long_name;  // empty: none (a positional has neither)
    std::string value_name;
    ArgAction action = ArgAction::set;
    ValueType type = ValueType::text;
    bool required = false;
    std::optional<std::string> default_value;
    bool hidden = false;
    std::string help;
    std::size_t display_order = k_default_display_order;
    std::size_t index = 0;  // 1-based position of a positional, 0 otherwise

    [[nodiscard]] bool is_positional() const { return long_name.empty() && short_name == 0; }
    [[nodiscard]] bool takes_value() const {
        return action == ArgAction::set || action == ArgAction::append;
    }
    // "--long <VALUE>", "-s <VALUE>", "<VALUE>": how messages name the argument.
    [[nodiscard]] std::string display() const;
    // The value placeholder after the name: " <VALUE>" for an option, "<VALUE>" or "[VALUE]..."
    // for a positional (square brackets when it is not required).
    [[nodiscard]] std::string suffix(std::optional<bool> required = std::nullopt) const;
    // The name with its placeholder as a usage line shows it.
    [[nodiscard]] std::string stylized(std::optional<bool> required) const;
};

// Constructors for the three kinds of argument the program declares.
[[nodiscard]] Arg flag_arg(std::string id, std::string long_name);
[[nodiscard]] Arg option_arg(std::string id, std::string long_name, ValueType type);
[[nodiscard]] Arg positional_arg(std::string id, ValueType type);

// A named group of arguments. Groups here never constrain anything; they are kept so the tree
// reads like its declaration.
struct ArgGroup {
    std::string id;
    std::vector<std::string> members;
};

class Command {
  public:
    explicit Command(std::string name);

    Command& about(std::string text);
    Command& version(std::string text);
    Command& hide(bool hidden = true);
    Command& subcommand_required(bool on = true);
    Command& arg_required_else_help(bool on = true);
    // Appends an argument; one with a long or short name takes the next display number.
    Command& arg(Arg a);
    Command& group(ArgGroup g);
    // Appends a subcommand, which takes the next display number.
    Command& subcommand(Command c);

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] const std::string& about_text() const { return m_about; }
    [[nodiscard]] const std::string& version_text() const { return m_version; }
    [[nodiscard]] bool is_hidden() const { return m_hidden; }
    [[nodiscard]] bool is_subcommand_required() const { return m_subcommand_required; }
    [[nodiscard]] bool is_arg_required_else_help() const { return m_arg_required_else_help; }
    [[nodiscard]] std::size_t display_order() const { return m_display_order; }
    [[nodiscard]] const std::vector<Arg>& args() const { return m_args; }
    [[nodiscard]] const std::vector<ArgGroup>& groups() const { return m_groups; }
    [[nodiscard]] const std::vector<Command>& subcommands() const { return m_subcommands; }
    [[nodiscard]] std::vector<Command>& subcommands() { return m_subcommands; }

    [[nodiscard]] const Arg* find_arg(std::string_view id) const;
    [[nodiscard]] const Arg* find_long(std::string_view long_name) const;
    [[nodiscard]] const Arg* find_short(char32_t c) const;
    [[nodiscard]] const Arg* find_positional(std::size_t index) const;
    // Exact, byte-wise comparison with the subcommand names.
    [[nodiscard]] const Command* find_subcommand(std::string_view name) const;
    [[nodiscard]] Command* find_subcommand(std::string_view name);

    [[nodiscard]] bool has_positionals() const;
    [[nodiscard]] bool has_subcommands() const { return !m_subcommands.empty(); }
    // Subcommands other than the generated `help` that are listed in help.
    [[nodiscard]] bool has_visible_subcommands() const;
    [[nodiscard]] bool has_help_flag() const { return m_help_flag; }
    [[nodiscard]] bool has_help_subcommand() const { return m_help_subcommand; }
    [[nodiscard]] const ArgGroup* find_group(std::string_view id) const;

    // Adds what the parser supplies by itself: the help flag, the version flag where a version
    // is set, and the `help` subcommand where there are subcommands. Idempotent.
    void build();
    // Names the subcommand for usage lines after this command's own name, then builds it.
    Command* build_subcommand(std::string_view name);

    // The program's file name from the first process argument, when it is valid UTF-8.
    void set_bin_name(std::string name) { m_bin_name = std::move(name); }
    [[nodiscard]] const std::optional<std::string>& bin_name() const { return m_bin_name; }
    [[nodiscard]] std::string bin_name_fallback() const;
    [[nodiscard]] std::string usage_name_fallback() const;

  private:
    std::string m_name;
    std::string m_about;
    std::string m_version;
    bool m_hidden = false;
    bool m_subcommand_required = false;
    bool m_arg_required_else_help = false;
    bool m_help_flag = true;
    bool m_help_subcommand = true;
    bool m_built = false;
    std::size_t m_display_order = k_default_display_order;
    std::size_t m_next_display_order = 0;
    std::vector<Arg> m_args;
    std::vector<ArgGroup> m_groups;
    std::vector<Command> m_subcommands;
    std::optional<std::string> m_bin_name;
    std::optional<std::string> m_usage_name;
};

}  // namespace quil::cli
