// GET /api/v1/policy/bundle: the skill access-control list and the network modes as one JSON
// document that a browser saves as a file.
#include <string>
#include <string_view>

#include "api/routes/policy_state.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kBundleVersion = "1.0";
constexpr std::string_view kBundleProduct = "Halvorin Security";
constexpr std::string_view kBundleManifestName = "halvorin-policy-bundle";
constexpr std::string_view kBundleManifestVersion = "0.1.0";
constexpr std::string_view kBundleDisposition = "attachment; filename=\"halvorin-policy-bundle.json\"";

// The bundle text. The caller holds the ACL read lock; the network modes are read under their
// own locks, one after the other, while it is held.
std::string bundle_text(const policy::AclEngine::Policies& policies, bool enforce,
                        const policy::NetworkPolicy* network) {
    const NetworkMode mode = network ? network->mode() : NetworkMode::Low;
    const EnforceMode enforce_mode = network ? network->enforce_mode() : EnforceMode::Enforce;
    const std::string generated_at = time::format_offset(time::now());

    std::string out;
    out.reserve(256 + policies.size() * 192);
    json::Writer w(out);
    w.begin_object();
    w.key("bundle_version");
    w.string(kBundleVersion);
    w.key("product");
    w.string(kBundleProduct);
    w.key("generated_at");
    w.string(generated_at);
    w.key("manifest");
    w.begin_object();
    w.key("name");
    w.string(kBundleManifestName);
    w.key("version");
    w.string(kBundleManifestVersion);
    w.end_object();
    w.key("network");
    w.begin_object();
    w.key("mode");
    w.string(network_mode_name(mode));
    w.key("enforce");
    w.string(enforce_mode == EnforceMode::Observe ? "observe" : "enforce");
    w.end_object();
    w.key("acl");
    w.begin_object();
    w.key("default_deny");
    w.boolean(enforce);
    w.key("skill_policies");
    w.begin_object();
    for (const auto& [name, p] : policies) {
        w.key(name);
        json::write(w, p);
    }
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace

boost::asio::awaitable<Response> export_policy_bundle(const ApiState& state, Request& req) {
    (void)req;
    const policy::NetworkPolicy* network = state.network_policy.get();
    std::string body;
    if (state.acl)
        body = state.acl->read([network](const policy::AclEngine::Policies& policies, bool enforce) {
            return bundle_text(policies, enforce, network);
        });
    else
        body = bundle_text({}, false, network);
    Response r = raw_json(200, std::move(body));
    r.set(http::field::content_type, kApplicationJson);
    r.set(http::field::content_disposition, kBundleDisposition);
    co_return r;
}

}  // namespace hv::api::routes
