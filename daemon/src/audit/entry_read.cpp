// Reading stored entries. Interim reader until the shared strict JSON reader lands.
#include "audit/audit.hpp"

namespace hv::audit {

Result<AuditEntry> AuditEntry::from_json(std::string_view bytes) {
    Json j;
    try {
        j = Json::parse(bytes);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!j.is_object()) return fail("invalid type: expected struct AuditEntry");
    for (const char* name : {"seq", "timestamp", "entry_type", "payload", "prev_hash", "hash"})
        if (!j.contains(name)) return fail(std::string("missing field `") + name + "`");
    AuditEntry e;
    if (!j["seq"].is_number_unsigned()) return fail("invalid type for `seq`");
    e.seq = j["seq"].get<uint64_t>();
    if (!j["timestamp"].is_string()) return fail("invalid type for `timestamp`");
    auto ts = time::parse_rfc3339(j["timestamp"].get_ref<const std::string&>());
    if (!ts) return fail(ts.error());
    e.timestamp = *ts;
    if (!j["entry_type"].is_string()) return fail("invalid type for `entry_type`");
    auto t = entry_type_from_name(j["entry_type"].get_ref<const std::string&>());
    if (!t) return fail("unknown variant");
    e.entry_type = *t;
    e.payload = std::move(j["payload"]);
    if (!j["prev_hash"].is_string() || !j["hash"].is_string()) return fail("invalid type for a hash");
    e.prev_hash = j["prev_hash"].get<std::string>();
    e.hash = j["hash"].get<std::string>();
    return e;
}

}  // namespace hv::audit
