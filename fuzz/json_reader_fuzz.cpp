// The strict JSON reader on arbitrary bytes: a DOM and the security event record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/event.hpp"
#include "common/json.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // What the reader accepts, the writer writes back to a document that reads the same.
    auto v = hv::json::parse(in);
    if (v) {
        const std::string text = hv::json::dump(*v);
        auto again = hv::json::parse(text);
        check(again.has_value());
        check(*again == *v);
        check(hv::json::dump(*again) == text);
    } else {
        check(!v.error().message.empty());
    }

    auto e = hv::SecurityEvent::from_json(in);
    if (e) {
        const std::string text = hv::json::to_string(*e);
        auto again = hv::SecurityEvent::from_json(text);
        check(again.has_value());
        check(*again == *e);
        check(hv::json::to_string(*again) == text);
    } else {
        check(!e.error().message.empty());
    }

    hv::json::Reader r(in);
    hv::json::Content c;
    if (r.read_content(c)) (void)c.to_value();
    return 0;
}
