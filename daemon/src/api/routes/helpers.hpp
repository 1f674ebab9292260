#pragma once
// Small operations the route handlers share: the events route's kind filter, the audit routes'
// query string, and the audit append of the session routes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::api::routes {

// The "kind" query text split at every ",", each piece trimmed of Unicode white space and
// lower-cased; empty pieces are kept.
std::vector<std::string> parse_kind_filter(std::string_view text);

// Decodes one application/x-www-form-urlencoded component: "+" is a space, "%XX" a byte (a "%"
// that starts no escape stays as it is); bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view component);

// Reads an unsigned 64-bit decimal the way the query reader does; the error is its reason
// ("invalid digit found in string", "cannot parse integer from empty string", "number too large
// to fit in target type").
std::expected<uint64_t, std::string> parse_query_u64(std::string_view text);

// The query of the audit list and export routes: `limit`, absent when not given. Other keys are
// ignored; the error is the reason that follows "Failed to deserialize query string: ".
struct AuditQuery {
    std::optional<uint64_t> limit;
};
std::expected<AuditQuery, std::string> parse_audit_query(std::string_view query);

inline constexpr std::string_view kQueryRejection = "Failed to deserialize query string: ";
inline constexpr uint64_t kDefaultAuditLimit = 200;
inline constexpr uint64_t kMinExportEntries = 10000;

}  // namespace hv::api::routes
