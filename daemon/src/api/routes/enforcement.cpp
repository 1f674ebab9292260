// GET and POST /api/v1/enforcement: the [enforcement] section of the configuration file, read
// and rewritten in the file itself (the daemon keeps no copy of it).
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "api/body.hpp"
#include "api/routes/file_policy.hpp"
#include "api/routes/file_replace.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/config.hpp"

namespace hv::api::routes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnfSerializeFailed = "Failed to serialize config";
constexpr std::string_view kEnfWriteFailed = "Failed to write enforcement config";
constexpr std::string_view kEnfRefusingFaulty = "Refusing to rewrite a configuration file that does not parse";
constexpr std::string_view kEnfUpdated = "Enforcement config updated";
constexpr std::string_view kEnfSaved = "Enforcement config saved. Send SIGHUP to reload.";

std::mutex& config_file_mutex() {
    static std::mutex mu;
    return mu;
}

Response enforcement_error(unsigned status, std::string text) {
    json::Value v = json::Value::object();
    v["error"] = std::move(text);
    return json_response(status, v);
}

// True when something is at the path, or might be (it cannot be looked at).
bool config_file_present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // A link that leads nowhere reads as a missing file; it is replaced, not followed.
        return !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
    }
    return errno != ENOENT && errno != ENOTDIR;
}

Response save_enforcement(const config::EnforcementSection& section) {
    std::lock_guard lk(config_file_mutex());
    config::LoadReport loaded = config::DaemonConfig::load_with_status();
    const fs::path& path = loaded.path;
    if (loaded.status != config::LoadStatus::Loaded && config_file_present(path)) {
        // Defaults written over it would replace every other setting of the operator.
        log::error(kEnfRefusingFaulty, {{"path", path}, {"err", loaded.error}});
        return enforcement_error(500, "parse failed: " + loaded.error);
    }
    config::DaemonConfig cfg = std::move(loaded.config);
    cfg.enforcement = section;
    auto text = cfg.to_toml();
    if (!text) {
        log::error(kEnfSerializeFailed, {{"err", text.error()}});
        return enforcement_error(500, "serialize failed: " + text.error().to_string());
    }
    if (path.has_parent_path()) (void)make_dirs_0755(path.parent_path());  // a failure shows in the write
    // The file holds secrets (tokens, keys): it is 0600 whatever it was.
    ReplaceOptions opt;
    opt.new_mode = 0600;
    opt.fixed_mode = true;
    if (auto r = replace_file(path, *text, opt); !r) {
        log::error(kEnfWriteFailed, {{"err", r.error()}});
        return enforcement_error(500, "write failed: " + r.error().to_string());
    }
    log::info(kEnfUpdated, {{"path", path}});
    json::Value reply = json::Value::object();
    reply["status"] = "ok";
    reply["message"] = kEnfSaved;
    return json_response(200, reply);
}

}  // namespace

Reply get_enforcement_config(const ApiState& state, Request& req) {
    (void)state;
    auto work = [] { return config::DaemonConfig::load().enforcement; };
    config::EnforcementSection section = co_await offload(req.blocking_pool(), std::move(work));
    co_return json_response(200, config::to_json(section));
}

Reply update_enforcement_config(const ApiState& state, Request& req) {
    (void)state;
    auto text = co_await read_json_body_text(req);
    if (!text) co_return std::move(text.error());
    const std::string_view content_type = req.field(http::field::content_type).value_or(std::string_view());
    auto section = config::read_enforcement_body(content_type, *text);
    if (!section) co_return reject(section.error().status, "enforcement_body", std::move(section.error().text));
    auto work = [s = std::move(*section)] { return save_enforcement(s); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
