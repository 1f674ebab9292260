#pragma once
// The one masking function for texts that reach logs and reports (command lines, prompt
// previews, paths, captured header blocks). It hides
//   - whatever a credential shape finds (common/key_shapes.hpp),
//   - the value of an argument whose name holds "key", "token", "secret" or "password"
//     ("--api-key=v", "--token v"; any case),
//   - the value of an authorization, proxy-authorization, x-api-key, x-goog-api-key, cookie or
//     set-cookie line ("Authorization: Bearer ..."),
//   - the value of a query parameter whose name holds one of those words ("?key=v", "&token=v",
//     up to the next "&", "#", quote or blank),
//   - every run of 20 or more of [A-Za-z0-9_+/=.-] that holds a letter and a digit.
// Each hidden value becomes its first 4 characters followed by "****" (a value of at most 4
// characters becomes "****" alone); overlapping values are hidden as one. Never fails; any
// thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace hv::mask {

std::string mask_text(std::string_view text);

// A request path (with its query) as logs and events show it: as mask_text, except that a run
// ends at "/", so that a path of plain segments ("/v1/chat/completions") stays readable while a
// key inside one segment or in the query is hidden.
std::string mask_path(std::string_view path);

// One value as mask_text hides it.
std::string mask_value(std::string_view value);

// Cuts that never leave a key behind. A value that mask_text would hide and that a cut falls into
// keeps no more than its first 4 characters before the cut; values are looked for up to 256 bytes
// past it, so that one the cut splits is recognised as if whole.
//
// How far past a cut values are looked for.
inline constexpr std::size_t kCutSlack = 256;

// Where a cut at byte `pos` (a character boundary) of a text that is masked later may fall:
// `pos`, or the end of the first 4 characters of the hidden value it falls into.
std::size_t clear_cut(std::string_view text, std::size_t pos);
// The text's first `max_chars` characters, cut at clear_cut (for texts masked later).
std::string_view clear_first_chars(std::string_view text, std::size_t max_chars);
// The text's first `max_chars` characters (or `max_bytes` bytes, the cut moved back to a
// character boundary), masked; a value the cut falls into shows as its first characters and
// "****", as mask_text shows a whole one.
std::string mask_first_chars(std::string_view text, std::size_t max_chars);
std::string mask_first_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace hv::mask
