#pragma once
// Helpers shared by the suites of the machine-local commands: answer texts of a bridge call.
#include <string>

#include "common/json.hpp"

namespace hv::app::test {

inline std::string err_of(const json::Value& a) {
    return a.contains("err") ? a["err"].get<std::string>() : "<ok> " + a.dump();
}
inline std::string ok_of(const json::Value& a) { return a.contains("ok") ? json::dump(a["ok"]) : "<err> " + a.dump(); }

}  // namespace hv::app::test
