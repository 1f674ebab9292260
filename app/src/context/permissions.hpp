#pragma once
// Which of the shell's built-in operations the page may call. Operations are named
// "<family>:<operation>" ("event:listen", "window:close", "opener:open"); the application's own
// commands are not in the table and are not checked against it.
#include <cstddef>
#include <span>
#include <string_view>

namespace hv::app::permissions {

// One family of built-in operations: every operation can be allowed or denied; the first
// `default_count` operations form its default set.
struct Family {
    std::string_view name;
    std::span<const std::string_view> operations;
    std::size_t default_count;
};

// The nine shell families and the process-and-link plug-in ("opener").
std::span<const Family> families();

// The only window the grants name, and the origins of the application's own pages (the embedded
// bundle, and the development server in a development build).
inline constexpr std::string_view kWindowPattern = "main";
inline constexpr std::string_view kAppOrigin = "halvorin://localhost";
inline constexpr std::string_view kDevOrigin = "http://localhost:1420";

// The resolved grants: the union of the nine shell families' default sets, sorted.
std::span<const std::string_view> granted_operations();

// Granted when the operation is in the resolved table, the window's label is exactly "main" and
// the origin is one of the application's own.
bool check(std::string_view operation, std::string_view window_label, std::string_view origin);

// The table name of an operation the shell asks about by its short name ("listen" ->
// "event:listen", "unlisten" -> "event:unlisten", "open" -> "opener:open"); others as given.
std::string_view shell_operation(std::string_view short_name);

}  // namespace hv::app::permissions
