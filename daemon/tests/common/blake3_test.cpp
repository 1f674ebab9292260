#include <gtest/gtest.h>

#include <string>

#include "common/digest.hpp"

namespace {
// The input pattern of the published BLAKE3 test vectors: byte i is i % 251.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}
}  // namespace

TEST(Blake3, MatchesThePublishedVectors) {
    struct Case {
        size_t len;
        const char* hash;
    } cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::digest::blake3_hex(pattern(c.len)), c.hash) << "length " << c.len;
}
