#pragma once
// Picking one component's records out of a log capture.
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace hv::test {

// The captured records whose target is `target` ("halvorin_daemon::scanner::osv"), in order.
inline std::vector<log::Record> records_of(const log::Capture& capture, std::string_view target) {
    std::vector<log::Record> out;
    for (auto& r : capture.records())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

}  // namespace hv::test
