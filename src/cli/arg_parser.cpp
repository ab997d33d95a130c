/*
 * Turns the raw argument words into typed matches by walking them left to right against a command
 * tree. parse_command_line prepares the root and starts one Parser; each subcommand found gets its
 * own Parser, and all levels advance the same cursor through the same word list. A level first
 * collects words, then flushes the argument still waiting for its values, fills in defaults and
 * checks what is required, in that order. Help text, version text and usage errors all leave as a
 * ParseExit, which ends the parse at every level.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "cli/help_text.hpp"
#include "cli/utf8_text.hpp"
#include "cli/value_parsers.hpp"
#include "platform/locked_memory.hpp"

namespace quil::cli {

namespace {

using Step = tl::expected<void, ParseExit>;

// Wraps an exit for a Step or any other expected with the same error type. Help and version
// requests use this path too, so a failed Step does not by itself mean bad input.
tl::unexpected<ParseExit> stop(ParseExit e) {
    return tl::unexpected(std::move(e));
}

// How the parse of one argument ended.
struct Outcome {
    // After values_done the word is fully handled. After expects_value an option is open in
    // m_pending and the next word may be its value. The two error kinds carry their details in the
    // fields below, and parse turns them into messages.
    enum class Kind { values_done, expects_value, no_matching_arg, unneeded_value, no_arg };
    Kind kind = Kind::values_done;
    std::string arg;                // the unknown or over-filled argument, for the message
    std::string rest;               // the value a flag was given
    std::vector<std::string> used;  // ids shown in the usage line of that message
};

// A bare "--" is excluded because parse treats it as the end of the options.
bool is_long(std::string_view a) {
    return starts_with(a, "--") && a != "--";
}
// A lone "-" is excluded, so it ends up as an option's value or as a positional.
bool is_short(std::string_view a) {
    return starts_with(a, "-") && a != "-" && !starts_with(a, "--");
}

std::string utf8_of(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::vector<std::string> all_subcommand_names(const Command& cmd) {
    std::vector<std::string> names;
    for (const Command& c : cmd.subcommands())
        names.push_back(c.name());
    return names;
}

std::vector<std::string> long_names(const Command& cmd) {
    std::vector<std::string> names;
    for (const Arg& a : cmd.args()) {
        if (!a.long_name.empty()) names.push_back(a.long_name);
    }
    return names;
}

// Parses one command level. Values are not converted as soon as they are read: words gather in
// m_pending, and react converts and stores them once the argument is known to be complete.
class Parser {
  public:
    explicit Parser(Command& cmd) : m_cmd(cmd) {}

    // The order matters. The last argument is still pending when parse returns, and it must be
    // stored before add_defaults asks which arguments are absent. If there is a subcommand it has
    // been parsed completely by then, so its errors or help come before a bad value still pending
    // here.
    Step get_matches(ArgMatches& m, const std::vector<std::string>& args, std::size_t& cursor) {
        if (auto r = parse(m, args, cursor); !r) return r;
        if (auto r = resolve_pending(m); !r) return r;
        if (auto r = add_defaults(m); !r) return r;
        return validate(m);
    }

  private:
    Step parse(ArgMatches& m, const std::vector<std::string>& args, std::size_t& cursor) {
        std::optional<std::string> subcommand;
        // True just after an option that takes a value was given without one attached. It makes
        // the next word a value even if it equals a subcommand name, but a word that looks like an
        // option is still parsed as one.
        bool expecting_value = false;
        bool trailing = false;
        // Positionals are counted from 1, the number find_positional is asked for.
        std::size_t position = 1;

        while (cursor < args.size()) {
            const std::string& arg = args[cursor++];
            if (!trailing) {
                // Not tried while a value is expected: in "--name build" the word "build" is the
                // value of --name. After "--" this whole block is skipped, so subcommand names
                // become plain positionals.
                if (!expecting_value && m_cmd.find_subcommand(arg) != nullptr) {
                    if (arg == "help" && m_cmd.has_help_subcommand()) {
                        return help_subcommand(args, cursor);
                    }
                    // The cursor already points past the name, so the nested parser starts at the
                    // subcommand's first own word.
                    subcommand = arg;
                    break;
                }
                if (arg == "--") {
                    trailing = true;
                    continue;
                }
                std::optional<Outcome> outcome;
                if (is_long(arg)) {
                    auto r = parse_long(m, arg);
                    if (!r) return stop(std::move(r).error());
                    outcome = std::move(*r);
                    // The pending argument is flushed first so that the usage line can list it.
                    // Its own error is dropped on purpose, because the unknown argument is what
                    // gets reported.
                    if (outcome->kind == Outcome::Kind::no_matching_arg) {
                        (void)resolve_pending(m);
                        std::vector<std::string> remaining(
                            args.begin() + static_cast<std::ptrdiff_t>(cursor), args.end());
                        return stop(unknown_long(m, outcome->arg, remaining, trailing));
                    }
                    if (outcome->kind == Outcome::Kind::unneeded_value) {
                        (void)resolve_pending(m);
                        ErrorReport e = report("unexpected value '" + outcome->rest + "' for '" +
                                               outcome->arg + "' found; no more were expected");
                        e.usage = usage_with_title(m_cmd, outcome->used);
                        return stop(e.exit());
                    }
                } else if (is_short(arg)) {
                    auto r = parse_short(m, arg);
                    if (!r) return stop(std::move(r).error());
                    outcome = std::move(*r);
                    if (outcome->kind == Outcome::Kind::no_matching_arg) {
                        (void)resolve_pending(m);
                        return stop(unknown_argument(outcome->arg, std::nullopt, std::nullopt,
                                                     !trailing && m_cmd.has_positionals(), {}));
                    }
                }
                // A handled option ends the round here. It also resets expecting_value, so an
                // option left without its value does not claim a later word.
                if (outcome && outcome->kind != Outcome::Kind::no_arg) {
                    expecting_value = outcome->kind == Outcome::Kind::expects_value;
                    continue;
                }
                // One word is enough: expecting_value is cleared at once, so "--out a b" gives "a"
                // to --out and leaves "b" to be matched as a subcommand or positional. m_pending
                // is set here, because parse_option_value fills it whenever it returns
                // expects_value.
                if (expecting_value) {
                    m_pending->raw.push_back(arg);
                    expecting_value = false;
                    continue;
                }
            }

            const Arg* positional = m_cmd.find_positional(position);
            if (positional == nullptr) {
                (void)resolve_pending(m);
                return stop(no_such_positional(arg, trailing));
            }
            // Consecutive words for an append positional join the same pending entry. In every
            // other case the previous argument is stored before a new entry replaces it, otherwise
            // its words would be lost.
            if (!m_pending || m_pending->arg != positional ||
                positional->action != ArgAction::append) {
                if (auto r = resolve_pending(m); !r) return r;
                m_pending = Pending{positional, {}};
            }
            m_pending->raw.push_back(arg);
            // An append positional keeps its position and so takes all positional words that
            // follow; any other gives way to the next position after one word.
            if (positional->action != ArgAction::append) ++position;
        }

        if (subcommand) return parse_subcommand(*subcommand, m, args, cursor);
        return {};
    }

    // The subcommand gets its own matches, which are attached to the parent only after they passed
    // every check. The parent's validate runs later and relies on this to see that a subcommand
    // was chosen.
    Step parse_subcommand(const std::string& name, ArgMatches& m,
                          const std::vector<std::string>& args, std::size_t& cursor) {
        Command* sc = m_cmd.build_subcommand(name);
        ArgMatches sub;
        sub.declare(*sc);
        Parser p(*sc);
        if (auto r = p.get_matches(sub, args, cursor); !r) return r;
        m.set_subcommand(sc->name(), std::move(sub));
        return {};
    }

    // Splits at the first "=", so "--out=a=b" is the name "out" with the value "a=b". "--out=" has
    // an empty value, not a missing one, and the next word is not taken for it. The name must be
    // UTF-8 but the value may be any bytes.
    tl::expected<Outcome, ParseExit> parse_long(ArgMatches& m, const std::string& arg) {
        const std::string_view body = std::string_view(arg).substr(2);
        const auto eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

        if (!is_valid_utf8(name))
            return Outcome{Outcome::Kind::no_matching_arg, lossy_utf8(name), {}, {}};
        const Arg* a = m_cmd.find_long(name);
        if (a == nullptr) return Outcome{Outcome::Kind::no_matching_arg, std::string(name), {}, {}};
        if (a->takes_value()) return parse_option_value(m, value, *a);
        if (value) {
            // The usage line shows what was given so far and then the flag itself. Hidden and
            // required arguments are left out; an id without an Arg, such as that of a group,
            // stays in.
            std::vector<std::string> used;
            for (const std::string& id : m.explicit_ids()) {
                const Arg* u = m_cmd.find_arg(id);
                if (u == nullptr || !(u->hidden || u->required)) used.push_back(id);
            }
            used.push_back(a->id);
            return Outcome{Outcome::Kind::unneeded_value, a->display(), lossy_utf8(*value), used};
        }
        if (auto r = react(m, ValueSource::command_line, *a, {}); !r) {
            return tl::unexpected(std::move(r).error());
        }
        return Outcome{};
    }

    // Reads a cluster character by character. Flags take effect one by one until an option that
    // takes a value claims the rest: with flag v and option o, "-vofile" sets v and gives "file"
    // to o.
    tl::expected<Outcome, ParseExit> parse_short(ArgMatches& m, const std::string& arg) {
        const std::string_view body = std::string_view(arg).substr(1);
        const std::size_t valid = valid_utf8_prefix(body);
        std::size_t offset = 0;
        Outcome result{Outcome::Kind::no_arg, {}, {}, {}};
        for (const char32_t c : code_points(body.substr(0, valid))) {
            const std::string text = utf8_of(c);
            // The offset counts bytes, not characters, because the attached value is cut from the
            // raw body and a character may take several bytes.
            offset += text.size();
            const Arg* a = m_cmd.find_short(c);
            if (a == nullptr) return Outcome{Outcome::Kind::no_matching_arg, "-" + text, {}, {}};
            if (!a->takes_value()) {
                if (auto r = react(m, ValueSource::command_line, *a, {}); !r) {
                    return tl::unexpected(std::move(r).error());
                }
                result = Outcome{};
                continue;
            }
            std::optional<std::string> value;
            std::string_view rest = body.substr(offset);
            if (!rest.empty()) {
                // One "=" is a separator and is dropped: "-o=a" gives "a", "-o==a" gives "=a", and
                // "-o=" gives an empty value.
                if (rest.front() == '=') rest.remove_prefix(1);
                value = std::string(rest);
            }
            return parse_option_value(m, value, *a);
        }
        // Reached when no option in the valid part claimed the rest. Invalid bytes are thus
        // refused as option names, while an attached value containing them has already been passed
        // on above.
        if (valid < body.size()) {
            return Outcome{
                Outcome::Kind::no_matching_arg, "-" + lossy_utf8(body.substr(valid)), {}, {}};
        }
        return result;
    }

    tl::expected<Outcome, ParseExit> parse_option_value(ArgMatches& m,
                                                        const std::optional<std::string>& attached,
                                                        const Arg& a) {
        if (attached) {
            if (auto r = react(m, ValueSource::command_line, a, {*attached}); !r) {
                return tl::unexpected(std::move(r).error());
            }
            return Outcome{};
        }
        // Stores the previous argument before m_pending is overwritten. If that one was an option
        // with the set action and got no value, its error is reported here.
        if (auto r = resolve_pending(m); !r) return tl::unexpected(std::move(r).error());
        m_pending = Pending{&a, {}};
        return Outcome{Outcome::Kind::expects_value, {}, {}, {}};
    }

    // Empties m_pending before calling react. React calls back into this method, and with the
    // entry still in place the two would call each other without end.
    Step resolve_pending(ArgMatches& m) {
        if (!m_pending) return {};
        Pending p = std::move(*m_pending);
        m_pending.reset();
        return react(m, ValueSource::command_line, *p.arg, std::move(p.raw));
    }

    // Applies one complete occurrence of an argument, from the command line or from a default.
    // Earlier words are stored first, so their errors win: if --name must have a value, "--name
    // --help" reports the missing value instead of printing help.
    Step react(ArgMatches& m, ValueSource source, const Arg& a, std::vector<std::string> raw) {
        if (auto r = resolve_pending(m); !r) return r;
        if (source == ValueSource::command_line && a.action == ArgAction::set && raw.empty()) {
            return stop(empty_value(a, possible_values(a.type)));
        }
        switch (a.action) {
            case ArgAction::help:
                return stop(ParseExit{ParseExit::Kind::help, render_help(m_cmd)});
            case ArgAction::version:
                return stop(ParseExit{ParseExit::Kind::version, render_version(m_cmd)});
            case ArgAction::set:
            case ArgAction::set_true:
                // An entry already present means a second use. Defaults cannot cause this, since
                // they are added after the command line is read and only for absent arguments.
                if (m.remove(a.id)) {
                    ErrorReport e =
                        report("the argument '" + a.display() + "' cannot be used multiple times");
                    e.usage = usage_with_title(m_cmd, {});
                    return stop(e.exit());
                }
                break;
            // Skips the duplicate check, so the argument may be repeated.
            case ArgAction::append:
                break;
        }
        MatchedArg& matched = start(m, a, source);
        if (a.action == ArgAction::set_true) {
            matched.values.emplace_back(true);
            return {};
        }
        // A raw value may be an operator key: its copy is wiped once it has been read.
        const auto wipe = [&] {
            for (std::string& r : raw)
                platform::secure_zero(r.data(), r.size());
        };
        for (const std::string& r : raw) {
            auto value = parse_value(a.type, r);
            if (!value) {
                // The message may quote the raw value, so it has to be built before wipe() zeroes
                // the bytes. The wipe covers all raw words, including those after the refused one.
                ParseExit refused = value_refused(a, r, value.error());
                wipe();
                return stop(std::move(refused));
            }
            m.find(a.id)->values.push_back(std::move(*value));
        }
        wipe();
        return {};
    }

    // Opens the entry for an argument and, if the user gave it, for each group it belongs to. A
    // default does not mark the groups, so a default alone does not make a group present.
    MatchedArg& start(ArgMatches& m, const Arg& a, ValueSource source) {
        m.start(a.id, a.type, source);
        if (source == ValueSource::command_line) {
            for (const ArgGroup& g : m_cmd.groups()) {
                if (std::find(g.members.begin(), g.members.end(), a.id) != g.members.end()) {
                    m.start(g.id, ValueType::text, source);
                }
            }
        }
        // Looked up again because the entries live in a vector: adding a group's entry may move
        // them, and a reference taken earlier could dangle.
        return *m.find(a.id);
    }

    // A default goes through react like typed input, so it is parsed by the same rules and can be
    // refused in the same way. Its source stays default_value, which keeps it from counting as
    // given by the user.
    Step add_defaults(ArgMatches& m) {
        for (const Arg& a : m_cmd.args()) {
            if (!a.default_value || m.contains(a.id)) continue;
            if (auto r = react(m, ValueSource::default_value, a, {*a.default_value}); !r) return r;
        }
        return {};
    }

    // The first two checks are skipped once a subcommand was chosen; the one for required
    // arguments applies in either case.
    Step validate(ArgMatches& m) {
        const bool has_sub = m.subcommand_name() != nullptr;
        // Defaults have been added by now, so the test asks for explicit ids: a command run with
        // nothing but defaults still prints its help.
        if (!has_sub && m_cmd.is_arg_required_else_help() && m.explicit_ids().empty()) {
            return stop(ParseExit{ParseExit::Kind::help_on_missing, render_help(m_cmd)});
        }
        if (!has_sub && m_cmd.is_subcommand_required()) {
            std::string message = "'" + m_cmd.bin_name_fallback() +
                                  "' requires a subcommand but one was not provided";
            message += values_list("subcommands", all_subcommand_names(m_cmd));
            ErrorReport e = report(std::move(message));
            e.usage = usage_with_title(m_cmd, {});
            return stop(e.exit());
        }
        std::vector<std::string> missing;
        for (const Arg& a : m_cmd.args()) {
            // A default does not satisfy a required argument; the user has to give it.
            if (a.required && !m.is_explicit(a.id)) missing.push_back(a.id);
        }
        if (missing.empty()) return {};
        std::string message = "the following required arguments were not provided:";
        for (const std::string& s : missing_required_usage(m_cmd, missing, m))
            message += "\n  " + s;
        std::vector<std::string> used = visible_explicit(m);
        used.insert(used.end(), missing.begin(), missing.end());
        ErrorReport e = report(std::move(message));
        e.usage = usage_with_title(m_cmd, used);
        return stop(e.exit());
    }

    // Follows the remaining words down the tree and prints the help of the command they end at:
    // "help a b" shows b below a, and "help" alone shows this command. The cursor is a copy, which
    // is enough because every path here ends the parse.
    Step help_subcommand(const std::vector<std::string>& args, std::size_t cursor) {
        Command* sc = &m_cmd;
        // `help --help` asks about `help` itself.
        for (std::size_t i = cursor; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h")
                return stop(ParseExit{ParseExit::Kind::help,
                                      render_help(*m_cmd.build_subcommand("help"))});
        }
        for (; cursor < args.size(); ++cursor) {
            Command* next = sc->find_subcommand(args[cursor]) != nullptr
                                ? sc->build_subcommand(args[cursor])
                                : nullptr;
            if (next == nullptr) {
                // Filled in by hand because report() would name this parser's help flag, while the
                // failing word belongs to the command reached so far.
                ErrorReport e;
                e.message = "unrecognized subcommand '" + lossy_utf8(args[cursor]) + "'";
                e.usage = usage_with_title(*sc, {});
                e.help_flag = help_flag_of(*sc);
                return stop(e.exit());
            }
            sc = next;
        }
        return stop(ParseExit{ParseExit::Kind::help, render_help(*sc)});
    }

    // A word where this command takes no positional: a subcommand spelled wrong, a subcommand
    // after "--", or an argument too many.
    ParseExit no_such_positional(const std::string& arg, bool trailing) {
        const std::string shown = lossy_utf8(arg);
        if (trailing && m_cmd.find_subcommand(arg) != nullptr) {
            ErrorReport e = report("unexpected argument '" + shown + "' found");
            e.tips = std::vector<std::string>{"subcommand '" + shown +
                                              "' exists; to use it, remove the '--' before it"};
            e.usage = usage_with_title(m_cmd, {});
            return e.exit();
        }
        const bool suggest_escape =
            !trailing && m_cmd.has_positionals() && (is_long(arg) || is_short(arg));
        // A name close to a subcommand is taken for a misspelling even if the command has
        // positionals. With nothing similar, the word is an unknown subcommand if there are no
        // positionals, and otherwise an argument too many.
        if (m_cmd.has_subcommands()) {
            auto similar = similar_names(shown, all_subcommand_names(m_cmd));
            if (!similar.empty()) {
                ErrorReport e = report("unrecognized subcommand '" + shown + "'");
                e.similar_subcommands = std::move(similar);
                e.tips = std::vector<std::string>{};
                if (suggest_escape) {
                    e.tips->push_back("to pass '" + shown + "' as a value, use '" +
                                      m_cmd.bin_name_fallback() + " -- " + shown + "'");
                }
                e.usage = usage_with_title(m_cmd, {});
                return e.exit();
            }
            if (!m_cmd.has_positionals()) {
                ErrorReport e = report("unrecognized subcommand '" + shown + "'");
                e.usage = usage_with_title(m_cmd, {});
                return e.exit();
            }
        }
        return unknown_argument(shown, std::nullopt, std::nullopt, suggest_escape, {});
    }

    // Looks for a suggestion among this command's own long names first, and in the subcommands
    // only if none is similar.
    ParseExit unknown_long(ArgMatches& m, const std::string& name,
                           const std::vector<std::string>& remaining, bool trailing) {
        std::optional<std::string> similar_flag;
        std::optional<std::string> in_subcommand;
        auto own = similar_names(name, long_names(m_cmd));
        if (!own.empty()) {
            similar_flag = own.back();
        } else {
            // A subcommand's option is suggested only if that subcommand's name appears among the
            // words still to come. If several qualify, the one named earliest wins: with "4 build
            // test" remaining, build at index 1 beats test at index 2.
            std::optional<std::size_t> best;
            for (Command& sc : m_cmd.subcommands()) {
                // Building comes first so that the options it adds are among the names compared.
                sc.build();
                auto theirs = similar_names(name, long_names(sc));
                if (theirs.empty()) continue;
                const auto at = std::find(remaining.begin(), remaining.end(), sc.name());
                if (at == remaining.end()) continue;
                const auto position = static_cast<std::size_t>(at - remaining.begin());
                if (!best || position < *best) {
                    best = position;
                    similar_flag = theirs.back();
                    in_subcommand = sc.name();
                }
            }
        }
        // Records the suggested option as if the user had typed it, so that visible_explicit below
        // puts it in the usage line unless it is hidden.
        if (similar_flag && !in_subcommand) {
            if (const Arg* a = m_cmd.find_long(*similar_flag))
                start(m, *a, ValueSource::command_line);
        }
        // The advice to use "--" is given only when there is no better guess and the command has a
        // positional to receive the word.
        const bool suggest_escape = !similar_flag && !trailing && m_cmd.has_positionals();
        std::optional<std::string> flag;
        if (similar_flag) flag = "--" + *similar_flag;
        return unknown_argument("--" + name, flag, in_subcommand, suggest_escape,
                                visible_explicit(m));
    }

    ParseExit unknown_argument(const std::string& arg,
                               const std::optional<std::string>& similar_flag,
                               const std::optional<std::string>& in_subcommand, bool suggest_escape,
                               const std::vector<std::string>& used) {
        ErrorReport e = report("unexpected argument '" + arg + "' found");
        std::vector<std::string> tips;
        if (suggest_escape)
            tips.push_back("to pass '" + arg + "' as a value, use '-- " + arg + "'");
        // An option found in a subcommand becomes a tip such as "'build --jobs' exists"; one of
        // this command's own goes into similar_argument instead.
        if (similar_flag && in_subcommand) {
            tips.push_back("'" + *in_subcommand + " " + *similar_flag + "' exists");
        } else if (similar_flag) {
            e.similar_argument = *similar_flag;
        }
        if (!tips.empty()) e.tips = std::move(tips);
        e.usage = usage_with_title(m_cmd, used);
        return e.exit();
    }

    // Serves both an option without any value and a value refused as empty. The second case passes
    // no possible values, so the message then has no list.
    ParseExit empty_value(const Arg& a, const std::vector<std::string>& possible) {
        ErrorReport e =
            report("a value is required for '" + a.display() + "' but none was supplied" +
                   values_list("possible values", possible));
        return e.exit();
    }

    // Raw bytes go through lossy_utf8 before they are quoted, as the value may not be valid text.
    // The invalid UTF-8 message names neither the argument nor the value.
    ParseExit value_refused(const Arg& a, const std::string& raw, const ValueRefusal& refusal) {
        switch (refusal.kind) {
            case ValueRefusal::Kind::invalid_utf8: {
                ErrorReport e = report("invalid UTF-8 was detected in one or more arguments");
                e.usage = usage_with_title(m_cmd, {});
                return e.exit();
            }
            case ValueRefusal::Kind::empty:
                return empty_value(a, {});
            case ValueRefusal::Kind::validation:
                return report("invalid value '" + lossy_utf8(raw) + "' for '" + a.display() +
                              "': " + refusal.reason)
                    .exit();
            case ValueRefusal::Kind::not_possible: {
                const std::string shown = lossy_utf8(raw);
                ErrorReport e = report("invalid value '" + shown + "' for '" + a.display() + "'" +
                                       values_list("possible values", refusal.possible));
                auto similar = similar_names(shown, refusal.possible);
                if (!similar.empty()) e.similar_value = similar.back();
                return e.exit();
            }
        }
        // Covers a kind that none of the cases handles, so that the function returns a value on
        // every path.
        return report("invalid value").exit();
    }

    // Builds a suffix for a message, starting with its own line break, or nothing for an empty
    // list. The names "a" and "b" under "subcommands" give "[subcommands: a, b]". A value
    // containing a space, tab or newline is quoted so that its limits stay visible.
    static std::string values_list(std::string_view name, const std::vector<std::string>& values) {
        if (values.empty()) return {};
        std::string out = "\n  [" + std::string(name) + ": ";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) out += ", ";
            const bool space = std::any_of(values[i].begin(), values[i].end(), [](char c) {
                return c == ' ' || c == '\t' || c == '\n';
            });
            out += space ? debug_quoted(values[i]) : values[i];
        }
        out += ']';
        return out;
    }

    // The arguments the user gave that help lists.
    std::vector<std::string> visible_explicit(const ArgMatches& m) const {
        std::vector<std::string> out;
        for (const std::string& id : m.explicit_ids()) {
            // Group ids have no Arg and are dropped here along with hidden arguments.
            const Arg* a = m_cmd.find_arg(id);
            if (a != nullptr && !a->hidden) out.push_back(id);
        }
        return out;
    }

    ErrorReport report(std::string message) const {
        ErrorReport e;
        e.message = std::move(message);
        e.help_flag = help_flag_of(m_cmd);
        return e;
    }

    // The argument whose words are still being collected. The pointer does not own the
    // declaration, which must stay in place until resolve_pending has run. An empty raw means that
    // an option was opened and no value has followed yet.
    struct Pending {
        const Arg* arg;
        std::vector<std::string> raw;
    };

    Command& m_cmd;
    // Holds at most one argument; anything that opens another must call resolve_pending first.
    std::optional<Pending> m_pending;
};

// The file name of a path as Rust's Path::file_name gives it: the last component, ignoring
// trailing slashes and "." components; none for "..", "/" or an empty path.
std::optional<std::string> file_name_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes path.size() so that a path ending in "/" gets one last round with an
    // empty part, which is skipped. "/usr/bin/app/" therefore yields "app".
    while (i <= path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

}  // namespace

// The flag is preferred; the help subcommand is named only for commands without the flag.
std::optional<std::string> help_flag_of(const Command& cmd) {
    if (cmd.has_help_flag()) return std::string("--help");
    if (cmd.has_subcommands() && cmd.has_help_subcommand()) return std::string("help");
    return std::nullopt;
}

// The tree must be built before m.declare reads it, so that the arguments added by building are
// declared too. The matches are returned only if every level succeeded.
tl::expected<ArgMatches, ParseExit> parse_command_line(Command& top,
                                                       const std::vector<std::string>& argv) {
    top.build();
    if (!argv.empty()) {
        if (auto name = file_name_of(argv.front()); name && is_valid_utf8(*name)) {
            // A name set beforehand is kept; the file name from argv is used only when there is
            // none.
            if (!top.bin_name()) top.set_bin_name(std::move(*name));
        }
    }
    ArgMatches m;
    m.declare(top);
    Parser parser(top);
    // Skips the program path. With an empty argv there are no words to read, but defaults and
    // required arguments are still handled.
    std::size_t cursor = argv.empty() ? 0 : 1;
    if (auto r = parser.get_matches(m, argv, cursor); !r)
        return tl::unexpected(std::move(r).error());
    return m;
}

}  // namespace quil::cli
