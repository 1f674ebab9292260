#pragma once
// The HTTP API served in-process on 127.0.0.1 (ephemeral port) by two I/O threads, on the stores
// under the temporary directory (point TMPDIR at a temporary root first, see support/temp.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.hpp"
#include "common/time.hpp"
#include "support/http_client.hpp"

namespace hv::analyzer {
class Timeline;
class ObserverEngine;
class CorrelationEngine;
class BaselineEngine;
}  // namespace hv::analyzer
namespace hv::skill_correlation {
class SkillCorrelationEngine;
}
namespace hv::proxy {
struct ProxyStats;
class PatternStore;
}  // namespace hv::proxy
namespace hv::analyzer {
class IntentDiffEngine;
}
namespace hv::policy {
class AclEngine;
class NetworkPolicy;
class IntentAwarePolicy;
}  // namespace hv::policy
namespace hv::secrets {
class DlpEngine;
}
namespace hv::audit {
class AuditLog;
struct AuditEntry;
}  // namespace hv::audit
namespace hv::session {
class SessionStore;
}

namespace hv::test {

class ApiServer {
public:
    struct Options {
        api::ServeOptions serve;
        // A session store, a timeline, the observer, the correlation engine, the DLP engine, the
        // intent-diff engine, the network policy, the ACL engine (no skill policy, enforcing) and
        // the intent policy (its default rules), the baseline engine, the skill-correlation
        // engine, the pattern store and the proxy statistics besides the audit log.
        bool records = true;
        // The audit log's clock (default: the system clock).
        std::function<time::Timestamp()> audit_clock;
        // The timeline's clock (default: the system clock).
        std::function<time::Timestamp()> timeline_clock;
        // Last changes to the state (callbacks, handles) before the server starts.
        std::function<void(api::ApiState&)> prepare;
    };

    ApiServer() : ApiServer(Options{}) {}
    explicit ApiServer(Options opt);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;
    // Stops serving and joins the I/O threads (also done when the object goes).
    void stop();

    // One request on a fresh connection with the full token (or `token`); a JSON content type
    // when `json_body` and there is a body. A failed exchange fails the test.
    HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                      bool json_body = true, const std::string* token = nullptr);
    HttpResponse get(std::string_view target) { return call("GET", target); }
    HttpResponse post(std::string_view target, std::string_view body = "{}") { return call("POST", target, body); }
    HttpResponse del(std::string_view target) { return call("DELETE", target); }

    // Creates a session and answers its id.
    std::string create(std::string_view body = R"({"actor":"alice"})");
    // The audit log's entries, oldest first.
    std::vector<audit::AuditEntry> audit_entries();

    std::shared_ptr<api::ApiState> state;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<session::SessionStore> sessions;  // with `records`
    std::shared_ptr<analyzer::Timeline> timeline;     // with `records`
    std::shared_ptr<analyzer::ObserverEngine> observer;        // with `records`
    std::shared_ptr<analyzer::CorrelationEngine> correlation;  // with `records`
    std::shared_ptr<secrets::DlpEngine> dlp;                   // with `records`
    std::shared_ptr<analyzer::IntentDiffEngine> intent_diff;   // with `records`
    std::shared_ptr<policy::NetworkPolicy> network_policy;     // with `records`
    std::shared_ptr<policy::AclEngine> acl;                    // with `records`
    std::shared_ptr<policy::IntentAwarePolicy> intent_policy;  // with `records`
    std::shared_ptr<analyzer::BaselineEngine> baselines;       // with `records`
    std::shared_ptr<skill_correlation::SkillCorrelationEngine> skill_correlation;  // with `records`
    std::shared_ptr<proxy::PatternStore> patterns;             // with `records`
    std::shared_ptr<proxy::ProxyStats> proxy_stats;            // with `records`
    std::uint16_t port = 0;
    std::string full, read_only;  // the raw tokens the server wrote for its clients

private:
    struct Runtime;
    std::unique_ptr<Runtime> rt_;
};

}  // namespace hv::test
