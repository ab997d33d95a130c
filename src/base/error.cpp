/*
 * Implements errors as one heap record: a base message at the bottom and a stack of contexts above
 * it. The factories each fill one of the three base forms, context() pushes onto the stack, and
 * the printing methods read it from the back. A moved-from Error has no record, so it may only be
 * destroyed or assigned to.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace quil {

std::string OsError::text() const {
    // strerror_r (GNU form) may or may not use the buffer; its return value is the text.
    char buf[256];
    const char* desc = strerror_r(m_number, buf, sizeof buf);
    return fmt::format("{} (os error {})", desc, m_number);
}

// The factories set one of the three base fields and leave the others empty; base_text() picks the
// one in use.
struct Error::Record {
    // Contexts in the order they were added: the last one is the outermost.
    std::vector<std::string> contexts;
    const char* static_text = nullptr;
    std::string owned_text;
    std::unique_ptr<SourceError> source;

    [[nodiscard]] std::string base_text() const {
        if (source) return source->text();
        if (static_text) return static_text;
        return owned_text;
    }
};

Error::Error(std::unique_ptr<Record> record) : m_record(std::move(record)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Record.
Error::~Error() = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;

Error Error::from_static(const char* text) {
    auto r = std::make_unique<Record>();
    r->static_text = text;
    return Error(std::move(r));
}

Error Error::from_string(std::string text) {
    auto r = std::make_unique<Record>();
    r->owned_text = std::move(text);
    return Error(std::move(r));
}

Error Error::from_source(std::unique_ptr<SourceError> source) {
    auto r = std::make_unique<Record>();
    r->source = std::move(source);
    return Error(std::move(r));
}

Error Error::from_errno() {
    // Must run before another call can change errno; the number is copied into the argument before
    // from_os allocates.
    return from_os(errno);
}

Error Error::from_os(int number) {
    return from_source(std::make_unique<OsError>(number));
}

// Works on an rvalue and hands the same record on, so adding a context does not copy the chain.
Error Error::context(std::string message) && {
    m_record->contexts.push_back(std::move(message));
    return std::move(*this);
}

std::string Error::plain_text() const {
    if (!m_record->contexts.empty()) return m_record->contexts.back();
    return m_record->base_text();
}

std::vector<std::string> Error::chain() const {
    // Reversed, because contexts are stored innermost first: adding "b" and then "a" over base "c"
    // gives "a", "b", "c", and chain_text() gives "a: b: c".
    std::vector<std::string> out(m_record->contexts.rbegin(), m_record->contexts.rend());
    out.push_back(m_record->base_text());
    return out;
}

std::string Error::chain_text() const {
    std::string out;
    for (auto it = m_record->contexts.rbegin(); it != m_record->contexts.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += m_record->base_text();
    return out;
}

const SourceError* Error::innermost_source() const {
    return m_record->source.get();
}

int Error::os_error() const {
    const auto* os = source_as<OsError>();
    // A base message without an OsError, such as a fixed text, fails the cast and gives 0.
    return os ? os->number() : 0;
}

}  // namespace quil
