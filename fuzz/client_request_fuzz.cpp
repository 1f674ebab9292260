// Decoding of socket request lines from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto req = hv::ClientRequest::parse(line);
    if (!req) {
        check(!req.error().empty());
        return 0;
    }
    // A request that was read is written back as one that reads the same.
    const std::string text = req->to_json();
    auto again = hv::ClientRequest::parse(text);
    check(again.has_value());
    check(again->to_json() == text);
    (void)req->debug();
    return 0;
}
