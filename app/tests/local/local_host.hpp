#pragma once
// Helpers shared by the suites of the machine-local commands: answer texts of a bridge call.
#include <string>

#include "common/json.hpp"

namespace hv::app::test {

inline std::string err_of(const json::Value& a) {
    return a.contains("err") ? a["err"].get<std::string>() : "<ok> " + a.dump();
}
// A text as a JSON string literal.
inline std::string jstr(const std::string& s) { return json::dump(json::Value(s)); }
inline std::string ok_of(const json::Value& a) { return a.contains("ok") ? json::dump(a["ok"]) : "<err> " + a.dump(); }

}  // namespace hv::app::test
