// What the parser found on the command line: for each argument its typed value and where the
// value came from, and the matches of the chosen subcommand.
//
// The typed getters check the access against the argument's declared type. A mismatch (or an
// id the command does not declare) is a defect of the program, not of the input: it prints
// "Mismatch between definition and access of `ID`. " and the reason, and aborts.
//
// Thread-safety: an ordinary value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_decl.hpp"

namespace quil::cli {

enum class ValueSource { default_value, command_line };

// A path keeps the raw bytes it was given.
struct PathValue {
    std::string bytes;
    bool operator==(const PathValue&) const = default;
};

using Value = std::variant<std::string, PathValue, std::uint64_t, std::int64_t, double, bool>;

struct MatchedArg {
    std::string id;
    ValueType type = ValueType::text;
    ValueSource source = ValueSource::command_line;
    std::vector<Value> values;
};

class ArgMatches {
  public:
    ArgMatches();
    ArgMatches(ArgMatches&&) noexcept;
    ArgMatches& operator=(ArgMatches&&) noexcept;
    ArgMatches(const ArgMatches&) = delete;
    ArgMatches& operator=(const ArgMatches&) = delete;
    ~ArgMatches();

    // The ids this command declares, with their types, so that an access can be checked.
    void declare(const Command& cmd);
    void declare(std::string id, ValueType type, ArgAction action);

    [[nodiscard]] bool contains(std::string_view id) const { return find(id) != nullptr; }
    // Present because the user gave it (not only through a default).
    [[nodiscard]] bool is_explicit(std::string_view id) const;
    // Ids given by the user, in the order they were first given.
    [[nodiscard]] std::vector<std::string> explicit_ids() const;

    [[nodiscard]] MatchedArg* find(std::string_view id);
    [[nodiscard]] const MatchedArg* find(std::string_view id) const;
    MatchedArg& start(std::string id, ValueType type, ValueSource source);
    bool remove(std::string_view id);

    // Typed access. Optional getters return nothing when the argument is absent.
    [[nodiscard]] bool get_flag(std::string_view id) const;
    [[nodiscard]] std::optional<std::string> get_text(std::string_view id) const;
    [[nodiscard]] std::optional<std::filesystem::path> get_path(std::string_view id) const;
    [[nodiscard]] std::optional<std::uint64_t> get_u64(std::string_view id) const;
    [[nodiscard]] std::optional<std::uint32_t> get_u32(std::string_view id) const;
    [[nodiscard]] std::optional<std::uint16_t> get_u16(std::string_view id) const;
    [[nodiscard]] std::optional<std::int32_t> get_i32(std::string_view id) const;
    [[nodiscard]] std::optional<double> get_f64(std::string_view id) const;
    [[nodiscard]] std::optional<bool> get_bool(std::string_view id) const;

    // The chosen subcommand, if any.
    void set_subcommand(std::string name, ArgMatches matches);
    [[nodiscard]] const std::string* subcommand_name() const;
    [[nodiscard]] const ArgMatches* subcommand_matches() const;

    // Wipes the bytes of every text value; used for matches that held a secret.
    void scrub();

  private:
    struct Declared {
        std::string id;
        ValueType type;
        ArgAction action;
    };
    struct Sub;

    [[nodiscard]] const Value* single(std::string_view id, ValueType expected) const;
    [[nodiscard]] const Declared* declared(std::string_view id) const;

    std::vector<Declared> m_declared;
    std::vector<MatchedArg> m_args;
    std::unique_ptr<Sub> m_sub;
};

// The type name of a value type, as the mismatch message names it.
[[nodiscard]] std::string_view value_type_name(ValueType type);

}  // namespace quil::cli
