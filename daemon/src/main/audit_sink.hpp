#pragma once
// The API routes' audit entries, appended to the daemon's audit log.
#include <memory>

#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"

namespace hv::daemon {

class AuditLogSink : public api::AuditSink {
public:
    explicit AuditLogSink(std::shared_ptr<audit::AuditLog> log) : log_(std::move(log)) {}

    void append(std::string_view entry_type, const nlohmann::ordered_json& payload) override {
        auto type = audit::entry_type_from_name(entry_type);
        if (!type) {
            log::error("Unknown audit entry type", {{"entry_type", entry_type}});
            return;
        }
        log_->try_append(*type, payload);
    }

private:
    std::shared_ptr<audit::AuditLog> log_;
};

}  // namespace hv::daemon
