/*
 * Turns a usage error into the text the user sees, and finds the known names closest to a mistyped
 * word. ErrorReport::render appends its parts to one string in a fixed order: message, similar
 * names, tips, usage line, pointer to help; a part that is not set leaves nothing behind.
 * similar_names feeds each candidate through jaro_similarity and sorts what passes. The functions
 * keep no state between calls.
 */
#include "cli/parse_error.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/utf8_text.hpp"

namespace quil::cli {

namespace {

void similar_line(std::string& out, std::string_view kind, const std::vector<std::string>& names,
                  bool single_form) {
    out += "  tip:";
    if (single_form || names.size() == 1) {
        out += " a similar ";
        out += kind;
        out += " exists: ";
    } else {
        out += " some similar ";
        out += kind;
        out += "s exist: ";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
}

}  // namespace

std::string ErrorReport::render() const {
    std::string out = "error: " + message;
    bool suggested = false;
    // The first suggestion is set off by a blank line, so it adds two line ends; later ones add
    // one. The flag is shared by the three kinds and by the tips below.
    const auto start_suggestion = [&] {
        out += '\n';
        if (!suggested) {
            out += '\n';
            suggested = true;
        }
    };
    if (similar_subcommands) {
        start_suggestion();
        similar_line(out, "subcommand", *similar_subcommands, false);
    }
    if (similar_argument) {
        start_suggestion();
        similar_line(out, "argument", {*similar_argument}, true);
    }
    if (similar_value) {
        start_suggestion();
        similar_line(out, "value", {*similar_value}, true);
    }
    if (tips) {
        // Each tip brings its own line end, so only the blank line is added here. A list that is
        // present but empty still adds it.
        if (!suggested) out += '\n';
        for (const std::string& tip : *tips) {
            out += "\n  tip: ";
            out += tip;
        }
    }
    if (usage) {
        out += "\n\n";
        out += *usage;
    }
    if (help_flag) {
        out += "\n\nFor more information, try '" + *help_flag + "'.\n";
    } else {
        out += '\n';
    }
    return out;
}

double jaro_similarity(std::u32string_view a, std::u32string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t half = std::max(a.size(), b.size()) / 2;
    // Equal characters count as matched only this far apart: for lengths 6 and 6, half is 3 and
    // the window 2. Very short strings give 0, which also keeps the subtraction from wrapping.
    const std::size_t window = half > 0 ? half - 1 : 0;
    std::vector<bool> a_matched(a.size(), false);
    std::vector<bool> b_matched(b.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = true;
                b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t half_transpositions = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        // Needs no bounds check: both sides have the same number of marks, so one is left in b for
        // each marked character of a.
        while (!b_matched[k])
            ++k;
        if (a[i] != b[k]) ++half_transpositions;
        ++k;
    }
    const double m = static_cast<double>(matches);
    // Whole-number division, so an odd count rounds down. For "martha" and "marhta" there are 6
    // matches and 2 out of order, so t is 1 and the result (1 + 1 + 5/6) / 3, about 0.944.
    const double t = static_cast<double>(half_transpositions / 2);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
           3.0;
}

std::vector<std::string> similar_names(std::string_view value,
                                       const std::vector<std::string>& candidates) {
    const std::u32string v = code_points(lossy_utf8(value));
    std::vector<std::pair<double, std::string>> scored;
    for (const std::string& c : candidates) {
        const double score = jaro_similarity(v, code_points(c));
        if (score >= 0.7) scored.emplace_back(score, c);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(scored.size());
    for (auto& s : scored)
        out.push_back(std::move(s.second));
    return out;
}

}  // namespace quil::cli
