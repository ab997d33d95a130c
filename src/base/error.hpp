// Error values: a message with a chain of context messages over an optional underlying cause.
//
// Every fallible operation returns Result<T>. An Error owns one heap record, is movable and not
// copyable, and is never empty. It prints two ways: plain_text() (the outermost message) and
// chain_text() (every message outermost first, joined by ": "). No printed form carries a
// backtrace; this build does not capture one.
//
// Thread-safety: an Error may be moved between threads; it is not meant to be shared.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quil {

// An error that came from the system or a library (an OS error number, a reader's error, ...).
// Its text() is its own message; subclasses may carry more (positions, codes).
class SourceError {
  public:
    virtual ~SourceError() = default;
    [[nodiscard]] virtual std::string text() const = 0;
};

// An operating-system error: the system's description, " (os error ", the number, ")".
class OsError final : public SourceError {
  public:
    explicit OsError(int number) : m_number(number) {}
    [[nodiscard]] std::string text() const override;
    [[nodiscard]] int number() const { return m_number; }

  private:
    int m_number;
};

class Error {
  public:
    Error(Error&&) noexcept;
    Error& operator=(Error&&) noexcept;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error();

    // A fixed text that lives as long as the program; not copied.
    static Error from_static(const char* text);
    static Error from_string(std::string text);
    static Error from_source(std::unique_ptr<SourceError> source);
    // The current errno as an OsError.
    static Error from_errno();
    static Error from_os(int number);

    // Places a context message over this error; the old chain follows it.
    [[nodiscard]] Error context(std::string message) &&;

    [[nodiscard]] std::string plain_text() const;
    [[nodiscard]] std::string chain_text() const;
    // Every message of the chain, outermost first.
    [[nodiscard]] std::vector<std::string> chain() const;

    // The underlying cause at the bottom of the chain, if it is of type S.
    template <class S>
    [[nodiscard]] const S* source_as() const {
        return dynamic_cast<const S*>(innermost_source());
    }
    // The OS error number at the bottom of the chain, or 0.
    [[nodiscard]] int os_error() const;

  private:
    struct Record;
    explicit Error(std::unique_ptr<Record> record);
    [[nodiscard]] const SourceError* innermost_source() const;

    std::unique_ptr<Record> m_record;
};

template <class T>
using Result = tl::expected<T, Error>;
using VoidResult = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) {
    return tl::unexpected<Error>(std::move(e));
}

[[nodiscard]] inline Error error_from_static(const char* text) {
    return Error::from_static(text);
}
[[nodiscard]] inline Error error_from_string(std::string text) {
    return Error::from_string(std::move(text));
}
[[nodiscard]] inline Error error_from_source(std::unique_ptr<SourceError> source) {
    return Error::from_source(std::move(source));
}
// An OS error number turned into an error value without context.
[[nodiscard]] inline Error error_from_io_error(int number) {
    return Error::from_os(number);
}

// Without arguments the template text is taken as is (no formatting, no copy).
[[nodiscard]] inline Error format_error(const char* text) {
    return Error::from_static(text);
}
template <class... Args>
requires(sizeof...(Args) > 0) [[nodiscard]] Error
    format_error(fmt::format_string<Args...> fmt_text, Args&&... args) {
    return Error::from_string(fmt::format(fmt_text, std::forward<Args>(args)...));
}

// Context is built by a function so a success costs no formatting.
template <class F>
requires std::invocable<F>
[[nodiscard]] Error error_with_cause(Error inner, F&& make_context) {
    return std::move(inner).context(std::string(std::forward<F>(make_context)()));
}

// result.or_else(...) helper: adds a context to a failed Result, leaves a success untouched.
template <class T, class F>
[[nodiscard]] Result<T> with_context(Result<T>&& r, F&& make_context) {
    if (r) return std::move(r);
    return fail(error_with_cause(std::move(r).error(), std::forward<F>(make_context)));
}

}  // namespace quil

// Propagates a failed Result out of the enclosing function: QUIL_TRY(x, expr) binds the value.
#define QUIL_CONCAT_INNER(a, b) a##b
#define QUIL_CONCAT(a, b) QUIL_CONCAT_INNER(a, b)
#define QUIL_TRY_VOID(expr)                                                    \
    do {                                                                       \
        auto&& quil_try_r_ = (expr);                                           \
        if (!quil_try_r_) return ::quil::fail(std::move(quil_try_r_).error()); \
    } while (0)
#define QUIL_TRY_IMPL(tmp, decl, expr)                     \
    auto&& tmp = (expr);                                   \
    if (!tmp) return ::quil::fail(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define QUIL_TRY(decl, expr) QUIL_TRY_IMPL(QUIL_CONCAT(quil_try_, __LINE__), decl, expr)
