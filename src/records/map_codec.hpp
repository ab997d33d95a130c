// Maps from text to a value, read from and written as a JSON object ("a map" in messages).
//
// A key given twice keeps the later value, as JSON maps do; the members carry no order, and
// std::map writes them sorted, which keeps written files stable from one write to the next.
//
// Thread-safety: stateless codecs.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "records/json/record.hpp"

namespace quil::json {

template <class X>
struct Codec<std::map<std::string, X>> {
    static bool read(Reader& r, std::map<std::string, X>& out) {
        if (!r.begin_object()) return false;
        std::map<std::string, X> entries;
        for (;;) {
            bool has = false;
            std::string_view key_view;
            if (!r.next_key(key_view, has)) return r.abandon(Form::Object);
            if (!has) break;
            std::string key(key_view);  // the view dies with the next step
            X value{};
            if (!r.colon() || !Codec<X>::read(r, value)) return r.abandon(Form::Object);
            entries.insert_or_assign(std::move(key), std::move(value));
        }
        if (!r.end_object()) return false;
        out = std::move(entries);
        return true;
    }
    static void write(Writer& w, const std::map<std::string, X>& entries) {
        w.begin_object();
        for (const auto& [key, value] : entries) {
            w.key(key);
            Codec<X>::write(w, value);
        }
        w.end_object();
    }
    static bool is_unset(const std::map<std::string, X>& entries) { return entries.empty(); }
};

}  // namespace quil::json
