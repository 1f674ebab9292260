#pragma once
// A timestamp from its RFC 3339 text, for test data; a text that does not parse fails the test.
#include <string_view>

#include <gtest/gtest.h>

#include "common/time.hpp"

namespace hv::test {

inline time::Timestamp at(std::string_view rfc3339) {
    auto t = time::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t ? *t : time::Timestamp{};
}

}  // namespace hv::test
