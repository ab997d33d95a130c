/*
 * Checks how an error gathers context on its way up, how it prints, and what can still be read
 * from it afterwards. Two small helpers form a call chain: the inner one fails with an operating
 * system error, the outer one wraps and passes it on, and the later tests reuse that chain. The
 * last test moves errors into and out of threads and expects the text and the error number to
 * survive.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

namespace quil {
namespace {

Result<int> open_thing(bool ok) {
    if (!ok) return fail(Error::from_os(ENOENT));
    return 7;
}

// On failure QUIL_TRY returns the wrapped error from this function at once. On success it binds v
// to 7, so the result is 8, which shows that the line after it ran.
Result<int> read_settings(bool ok) {
    QUIL_TRY(const int v, with_context(open_thing(ok), [] { return "cannot read /etc/x.toml"; }));
    return v + 1;
}

TEST(ErrorValues, FormatWithoutArgumentsIsTheTemplateItself) {
    // With no arguments the braces are plain text, so a message that happens to contain "{}" is
    // not treated as a template with a value lacking.
    const char* text = "schedule has no windows {}";
    const Error e = format_error(text);
    EXPECT_EQ(e.plain_text(), text);
    EXPECT_EQ(e.chain_text(), text);
}

TEST(ErrorValues, FormatWithArguments) {
    EXPECT_EQ(format_error("cannot create {}", "/a/b").chain_text(), "cannot create /a/b");
}

TEST(ErrorValues, NestedContextsPrintOutermostFirst) {
    // The inner call runs first, so the cause is wrapped as "inner" and that whole error then
    // becomes the cause of "outer".
    Error e = error_with_cause(error_with_cause(Error::from_os(ENOENT), [] { return "inner"; }),
                               [] { return "outer"; });
    EXPECT_EQ(e.chain_text(), "outer: inner: No such file or directory (os error 2)");
    EXPECT_EQ(e.plain_text(), "outer");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner",
                                                   "No such file or directory (os error 2)"}));
    // The number is found beneath two contexts, so callers can test for it without unwrapping.
    EXPECT_EQ(e.os_error(), ENOENT);
}

TEST(ErrorValues, ContextIsBuiltOnlyOnFailure) {
    int built = 0;
    // The lambda counts its own calls; a count of 0 proves that the success path never pays for
    // building the text.
    auto ok = with_context(open_thing(true), [&] {
        ++built;
        return std::string("never");
    });
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(built, 0);
}

TEST(ErrorValues, TryPropagatesWithContext) {
    EXPECT_EQ(*read_settings(true), 8);
    const auto r = read_settings(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              "cannot read /etc/x.toml: No such file or directory (os error 2)");
}

TEST(ErrorValues, SourceErrorsStayReachable) {
    // A caller's own error type: text() supplies the end of the printed chain, while `line` can be
    // reached only by getting the typed object back.
    struct ReaderError final : SourceError {
        std::string text() const override { return "expected `,` at line 1 column 4"; }
        int line = 1;
    };
    Error e = error_with_cause(Error::from_source(std::make_unique<ReaderError>()),
                               [] { return "cannot read status.json"; });
    EXPECT_EQ(e.chain_text(), "cannot read status.json: expected `,` at line 1 column 4");
    ASSERT_NE(e.source_as<ReaderError>(), nullptr);
    EXPECT_EQ(e.source_as<ReaderError>()->line, 1);
    // Asking for a type that is not the stored one gives null, and a chain without an operating
    // system error reports the number 0.
    EXPECT_EQ(e.source_as<OsError>(), nullptr);
    EXPECT_EQ(e.os_error(), 0);
}

// Errors made on a worker thread are handed to the thread that waits for it, and an error can be
// given to a worker to be read there: its chain and cause arrive whole.
TEST(ErrorValues, MovesBetweenThreads) {
    std::promise<Result<int>> from_worker;
    auto arrived = from_worker.get_future();
    std::thread worker([&from_worker] { from_worker.set_value(read_settings(false)); });
    // get() blocks until the worker has set its value. The join comes before the first ASSERT
    // because an early return with a joinable thread would end the process.
    const Result<int> got = arrived.get();
    worker.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(),
              "cannot read /etc/x.toml: " + Error::from_os(ENOENT).plain_text());
    EXPECT_EQ(got.error().os_error(), ENOENT);

    Error handed = Error::from_os(EACCES).context("cannot open the log");
    std::string seen;
    int number = 0;
    // The error is moved into the closure, so the reader owns it. The two results are written
    // through references and may be read here only after join().
    std::thread reader([&seen, &number, e = std::move(handed)] {
        seen = e.chain_text();
        number = e.os_error();
    });
    reader.join();
    EXPECT_EQ(seen, "cannot open the log: " + Error::from_os(EACCES).plain_text());
    EXPECT_EQ(number, EACCES);
}

}  // namespace
}  // namespace quil
