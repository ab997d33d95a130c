// A platform identifier the test sets, or takes away to stand for a failed read.
#pragma once

#include <optional>
#include <string>

#include "platform/platform_uuid.hpp"

namespace quil::testing {

class FakePlatformUuid final : public platform::PlatformUuid {
  public:
    std::optional<std::string> value = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    mutable int reads = 0;

    Result<std::string> read() const override {
        ++reads;
        if (!value) return fail(error_from_static("the machine id cannot be read now"));
        return *value;
    }
};

}  // namespace quil::testing
