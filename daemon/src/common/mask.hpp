#pragma once
// The one masking function for texts that reach logs and reports (command lines, prompt
// previews, paths, captured header blocks). It hides
//   - whatever a credential shape finds (common/key_shapes.hpp),
//   - the value of an argument whose name holds "key", "token", "secret" or "password"
//     ("--api-key=v", "--token v"; any case),
//   - the value of an authorization, proxy-authorization, x-api-key, x-goog-api-key, cookie or
//     set-cookie line ("Authorization: Bearer ..."),
//   - every run of 20 or more of [A-Za-z0-9_+/=.-] that holds a letter and a digit.
// Each hidden value becomes its first 4 characters followed by "****" (a value of at most 4
// characters becomes "****" alone); overlapping values are hidden as one. Never fails; any
// thread.
#include <string>
#include <string_view>

namespace hv::mask {

std::string mask_text(std::string_view text);

// One value as mask_text hides it.
std::string mask_value(std::string_view value);

}  // namespace hv::mask
