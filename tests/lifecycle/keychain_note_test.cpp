// The process-wide keychain failure note the operator key store leaves and the start-up reads:
// absent and empty differ, a new note replaces the old one whole, copies do not follow changes.
#include <gtest/gtest.h>

#include "sealing/operator_key.hpp"

namespace quil::sealing {
namespace {

TEST(KeychainNote, ReplacedWholeAndCopiesStayAsTheyWere) {
    store_keychain_problem(std::nullopt);
    EXPECT_EQ(read_keychain_problem(), std::nullopt);
    store_keychain_problem("error 13 (Permission denied)");
    const auto copy = read_keychain_problem();
    store_keychain_problem("the stored item is not text");
    EXPECT_EQ(read_keychain_problem(), "the stored item is not text");
    EXPECT_EQ(copy, "error 13 (Permission denied)");
    store_keychain_problem(std::string());
    EXPECT_EQ(read_keychain_problem(), std::optional<std::string>(""));
    store_keychain_problem(std::nullopt);
    EXPECT_EQ(read_keychain_problem(), std::nullopt);
}

}  // namespace
}  // namespace quil::sealing
