// Small helpers for tests over Result values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace quil::testing {

// The value of a successful result; a failure is reported and a default value returned.
template <class T>
T must(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().chain_text();
        return T{};
    }
    return std::move(*r);
}

// The outermost message of a failure, or "<ok>".
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().plain_text();
}

// The whole chain of a failure, or "<ok>".
template <class T>
std::string chain_of(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().chain_text();
}

}  // namespace quil::testing
