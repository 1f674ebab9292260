#include "api/routes/quick_rules.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "api/routes/file_replace.hpp"
#include "common/log.hpp"
#include "config/toml_emitter.hpp"
#include "fscache/fscache.hpp"

namespace hv::api::routes {
namespace {

namespace fs = std::filesystem;
using identity::QuickRule;

std::mutex& quick_rules_mutex() {
    static std::mutex mu;
    return mu;
}

// What the file holds: nothing (absent or unreachable), the rules, or an error.
struct StoredRules {
    std::vector<QuickRule> rules;
    std::optional<Error> unreadable;  // the file is there but does not read
};

// The list this process last saved and the identity of the file it saved it to. An update whose
// file is still that file starts from the list instead of parsing the file again.
struct LastSaved {
    bool valid = false;
    std::string path;
    FileIdentity file;
    std::vector<QuickRule> rules;

    bool same_file(const fs::path& p, const std::optional<FileIdentity>& now) const {
        return valid && p.native() == path && now && *now == file;
    }
};

// Guarded by quick_rules_mutex.
LastSaved& last_saved() {
    static LastSaved saved;
    return saved;
}

void remember_saved(const fs::path& path, std::vector<QuickRule> rules) {
    LastSaved& s = last_saved();
    const std::optional<FileIdentity> file = file_identity(path);
    s.valid = file.has_value();
    if (!s.valid) return;
    s.path = path.native();
    s.file = *file;
    s.rules = std::move(rules);
}

StoredRules read_stored_rules(const fs::path& path) {
    StoredRules out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    auto text = fscache::read_to_string(path, kMaxQuickRulesBytes);
    if (!text) {
        out.unreadable = std::move(text.error());
        return out;
    }
    auto doc = identity::parse_quick_rules(*text);
    if (!doc) {
        out.unreadable = Error(doc.error().message);
        return out;
    }
    out.rules = std::move(doc->rules);
    return out;
}

Result<void> save_unlocked(const std::vector<QuickRule>& rules, const std::function<Result<void>()>& before_rename = {}) {
    const fs::path path = identity::quick_rules_path();
    if (auto r = make_dirs_0755(path.parent_path()); !r) return r;
    auto text = quick_rules_toml(rules);
    if (!text) return fail(std::move(text.error()));
    ReplaceOptions opt;
    opt.before_rename = before_rename;
    return replace_file(path, *text, opt);
}

}  // namespace

std::vector<QuickRule> load_quick_rules() { return read_stored_rules(identity::quick_rules_path()).rules; }

Result<void> save_quick_rules(const std::vector<QuickRule>& rules) {
    std::lock_guard lk(quick_rules_mutex());
    last_saved().valid = false;
    auto r = save_unlocked(rules);
    if (r) remember_saved(identity::quick_rules_path(), rules);
    return r;
}

Result<void> update_quick_rules(const std::function<void(std::vector<QuickRule>&)>& change,
                                const std::function<Result<void>()>& before_rename) {
    std::lock_guard lk(quick_rules_mutex());
    const fs::path path = identity::quick_rules_path();
    StoredRules stored;
    // The remembered list is taken, not copied: it is invalid from here until the save succeeds.
    if (last_saved().same_file(path, file_identity(path)))
        stored.rules = std::move(last_saved().rules);
    else
        stored = read_stored_rules(path);
    last_saved().valid = false;
    last_saved().rules.clear();
    if (stored.unreadable) {
        // Keep what an operator may have written by hand before it is replaced. A link is
        // replaced without touching its target, so it needs no copy.
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISREG(lst.st_mode)) {
            fs::path bak = path;
            bak += kQuickRulesBackupSuffix;
            if (auto r = copy_file_replacing(path, bak); !r)
                return fail(std::move(r.error()).context("keep the unreadable " + path.string()));
            log::warn(kQuickRulesUnreadable, {{"err", *stored.unreadable}});
        }
    }
    change(stored.rules);
    auto r = save_unlocked(stored.rules, before_rename);
    if (r) remember_saved(path, std::move(stored.rules));
    return r;
}

Result<std::string> quick_rules_toml(const std::vector<QuickRule>& rules) {
    config::TomlEmitter e;
    // An empty list still names `rules`, so that the file reads back as no rules, not as a fault.
    if (rules.empty()) e.empty_array("rules");
    for (const auto& r : rules) {
        e.array_table("rules");
        Result<void> ok = e.string("action", r.action);
        if (ok) ok = e.string("target", r.target);
        if (ok) ok = e.string("scope", r.scope);
        if (ok && r.reason) ok = e.string("reason", *r.reason);
        if (ok) ok = e.string("created", r.created);
        if (!ok) return fail(std::move(ok.error()).context("serialise quick rules"));
    }
    return std::move(e).text();
}

}  // namespace hv::api::routes
