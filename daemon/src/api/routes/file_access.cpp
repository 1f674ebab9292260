// GET and POST /api/v1/file-access-rules: the rules file /etc/halvorin/file-access-rules.json,
// and the kernel changes a new list makes at once.

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "analyzer/tool_call.hpp"
#include "api/body.hpp"
#include "api/kernel_rule_sender.hpp"
#include "api/routes/file_policy.hpp"
#include "api/routes/file_replace.hpp"
#include "api/routes/item_stream.hpp"
#include "api/routes/rule_lists.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"

namespace hv::api::routes {
namespace {

namespace fs = std::filesystem;
using identity::FileAccessRule;

constexpr std::string_view kRulesWriteFailed = "Failed to write file access rules";
constexpr std::string_view kRulesKernelNotRunning = "File access rules saved — kernel programs not running; applied at next start";
constexpr std::string_view kRulesBackupSuffix = ".bak";

std::mutex& file_access_rules_mutex() {
    static std::mutex mu;
    return mu;
}

// The rules file as this process last wrote it (guarded by file_access_rules_mutex): while the
// file keeps that identity it holds rules this process wrote, so the next write need not read it
// to find out whether it must be kept first.
struct LastWritten {
    std::string path;
    std::optional<FileIdentity> file;
};
LastWritten& last_written_rules() {
    static LastWritten w;
    return w;
}

bool ends_with_text(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

Response rules_error(unsigned status, std::string text) {
    json::Value v = json::Value::object();
    v["error"] = std::move(text);
    return json_response(status, v);
}

// What a POST has to do after the file is written.
struct SavedRules {
    std::optional<Response> refusal;  // the reply when nothing more happens
    FileRulePlan plan;
};

// The rules are audited once the new file is written beside the old one, before it replaces
// it: a file that cannot be written is no change to record, and a refused entry leaves the old
// file in place.
SavedRules save_rules(const ApiState& state, const std::vector<FileAccessRule>& rules) {
    SavedRules out;
    auto plan = plan_file_access_rules(rules);
    if (!plan) {
        out.refusal = rules_error(400, std::string(identity::kInvalidRulesPrefix) + plan.error());
        return out;
    }
    auto text = file_access_rules_text(rules);
    if (!text) {
        out.refusal = rules_error(500, "serialize failed: " + text.error().to_string());
        return out;
    }
    std::optional<Response> refused;
    auto record = [&]() -> Result<void> {
        json::Value payload = json::Value::object();
        payload["action"] = "update_file_access_rules";
        payload["rule_count"] = rules.size();
        refused = audit_first(state, audit::AuditEntryType::PolicyChange, std::move(payload));
        if (refused) return fail("audit log unavailable");
        return {};
    };
    auto r = save_file_access_rules_text(*text, record);
    if (refused) {
        out.refusal = std::move(refused);
        return out;
    }
    if (!r) {
        log::error(kRulesWriteFailed, {{"err", r.error()}});
        out.refusal = rules_error(500, "write failed: " + r.error().to_string());
        return out;
    }
    out.plan = std::move(*plan);
    return out;
}

// The Part's fire-and-forget path, for a state that has the callbacks but no awaitable sender.
KernelPushOutcome push_through_callbacks(const ApiState& state, const std::vector<KernelRuleChange>& changes) {
    if (!state.on_file_block && !state.on_allowed_dir && !state.on_dir_block) return {};
    for (const auto& c : changes) {
        switch (c.kind) {
            case KernelRuleChange::Kind::FileBlock:
                if (state.on_file_block) state.on_file_block(c.value, c.block);
                break;
            case KernelRuleChange::Kind::AllowedDir:
                if (state.on_allowed_dir) state.on_allowed_dir(c.value);
                break;
            case KernelRuleChange::Kind::DirBlock:
                if (state.on_dir_block) state.on_dir_block(c.value);
                break;
            // The callbacks cannot withdraw single directories: the directories sent before stay.
            case KernelRuleChange::Kind::AllowedDirsKeepOnly:
            case KernelRuleChange::Kind::DirBlocksKeepOnly: break;
        }
    }
    return {true, changes.size()};
}

}  // namespace

std::string rule_directory(std::string_view pattern) {
    std::string_view p = pattern;
    while (ends_with_text(p, "/*")) p.remove_suffix(2);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    return identity::expand_rule_tilde(p);
}

std::expected<FileRulePlan, std::string> plan_file_access_rules(const std::vector<FileAccessRule>& rules) {
    FileRulePlan plan;
    using Kind = KernelRuleChange::Kind;
    for (const auto& r : rules) {
        if (r.action != "block" || r.pattern.empty()) continue;
        for (auto& name : identity::pattern_to_basenames(r.pattern)) {
            plan.changes.push_back({Kind::FileBlock, std::move(name), true});
            ++plan.file_blocks;
        }
    }
    // Each directory set: the new directories first, then the old ones that are no longer listed
    // withdrawn (or the whole set cleared when none is listed), so that a push cut short leaves
    // the old set or both in force, never neither.
    auto directory_set = [&](Kind one, Kind keep_only, std::vector<std::string> dirs) {
        if (dirs.empty()) {
            plan.changes.push_back({one, "", true});
            return;
        }
        for (const auto& d : dirs) plan.changes.push_back({one, d, true});
        plan.changes.push_back({keep_only, "", true, std::move(dirs)});
    };
    std::vector<std::string> allowed;
    for (auto pattern : allow_rule_patterns(rules)) allowed.push_back(rule_directory(pattern));
    std::vector<std::string> blocked;
    for (const auto& r : rules) {
        if (r.action != "block" || r.pattern.empty() || !r.description ||
            r.description->find("[dir-block]") == std::string::npos)
            continue;
        std::string dir = rule_directory(r.pattern);
        if (auto reason = analyzer::rule_compiler::dangerous_path(dir))
            return std::unexpected("rule '" + r.id + "' would block '" + dir + "': " + std::string(*reason));
        blocked.push_back(std::move(dir));
    }
    directory_set(Kind::AllowedDir, Kind::AllowedDirsKeepOnly, std::move(allowed));
    directory_set(Kind::DirBlock, Kind::DirBlocksKeepOnly, std::move(blocked));
    return plan;
}

namespace {

// The rules through a JSON value: slower, but its writer names the first byte that is not UTF-8.
Result<std::string> file_access_rules_text_of_value(const std::vector<FileAccessRule>& rules) {
    json::Value list = json::Value::array();
    for (const auto& r : rules) {
        json::Value v = json::Value::object();
        v["id"] = r.id;
        v["pattern"] = r.pattern;
        v["action"] = r.action;
        v["source"] = r.source;
        if (r.description) v["description"] = *r.description;
        list.push_back(std::move(v));
    }
    try {
        return list.dump(2, ' ', false, json::Value::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool rule_texts_valid(const FileAccessRule& r) {
    return utf8::is_valid(r.id) && utf8::is_valid(r.pattern) && utf8::is_valid(r.action) &&
           utf8::is_valid(r.source) && (!r.description || utf8::is_valid(*r.description));
}

void append_rule_member(std::string& out, std::string_view key, std::string_view value, bool last) {
    out += "    \"";
    out += key;
    out += "\": \"";
    json::escape_into(out, value);
    out += last ? "\"\n" : "\",\n";
}

}  // namespace

// Written directly in the layout of the value's two-space dump (which the tests hold it to): the
// value's thousands of small allocations cost more than the rest of the request's own work.
Result<std::string> file_access_rules_text(const std::vector<FileAccessRule>& rules) {
    if (!std::ranges::all_of(rules, rule_texts_valid)) return file_access_rules_text_of_value(rules);
    if (rules.empty()) return std::string("[]");
    std::size_t size = 2;
    for (const auto& r : rules)
        size += 96 + r.id.size() + r.pattern.size() + r.action.size() + r.source.size() +
                (r.description ? 24 + r.description->size() : 0);
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& r : rules) {
        out += out.size() == 1 ? "\n  {\n" : ",\n  {\n";
        append_rule_member(out, "id", r.id, false);
        append_rule_member(out, "pattern", r.pattern, false);
        append_rule_member(out, "action", r.action, false);
        append_rule_member(out, "source", r.source, !r.description);
        if (r.description) append_rule_member(out, "description", *r.description, true);
        out += "  }";
    }
    out += "\n]";
    return out;
}

std::vector<FileAccessRule> load_file_access_rules() {
    auto text = fscache::read_to_string(identity::file_access_rules_path(), kMaxFileAccessRulesBytes);
    if (!text) return {};
    auto rules = identity::parse_file_access_rules(*text);
    if (!rules) return {};
    return std::move(*rules);
}

Result<void> save_file_access_rules_text(std::string_view text, std::function<Result<void>()> before_rename) {
    std::lock_guard lk(file_access_rules_mutex());
    const fs::path path = identity::file_access_rules_path();
    (void)make_dirs_0755(path.parent_path());  // a failure shows in the write
    LastWritten& last = last_written_rules();
    const std::optional<FileIdentity> now = file_identity(path);
    const bool ours = now && last.file && last.path == path.native() && *now == *last.file;
    last.file.reset();
    if (now && !ours) {
        std::optional<Error> unreadable;
        auto old = fscache::read_to_string(path, kMaxFileAccessRulesBytes);
        if (!old) {
            unreadable = std::move(old.error());
        } else if (auto parsed = identity::parse_file_access_rules(*old); !parsed) {
            unreadable = Error(parsed.error().to_string());
        }
        if (unreadable) {
            // What an operator wrote by hand is kept before it is replaced. A link is replaced
            // without touching its target, so it needs no copy.
            fs::path bak = path;
            bak += kRulesBackupSuffix;
            if (auto r = copy_file_replacing(path, bak); !r)
                return fail(std::move(r.error()).context("keep the unreadable " + path.string()));
            log::warn(kFileAccessRulesUnreadable, {{"err", *unreadable}});
        }
    }
    ReplaceOptions opt;
    opt.new_mode = 0644;
    opt.before_rename = std::move(before_rename);
    auto written = replace_file(path, text, opt);
    if (written) {
        last.path = path.native();
        last.file = file_identity(path);
    }
    return written;
}

Reply get_file_access_rules(const ApiState& state, Request& req) {
    (void)state;
    auto work = [] { return load_file_access_rules(); };
    std::vector<FileAccessRule> rules = co_await offload(req.blocking_pool(), std::move(work));
    co_return req.reply_streamed(array_stream(std::move(rules), R"({"rules":[)", "]}"));
}

namespace {

// What the kernel push hands back to the route.
struct PushDone {
    KernelPushOutcome outcome;
    std::exception_ptr error;
};

// Pushes go to the kernel one at a time, in the order their lists were saved: each waits for the
// end of the one saved before it, which that push's queue tells by closing (when the push is over,
// or its task is gone). A push keeps the receiving end for the one after it; nothing else holds
// it, so it never outlives the server it was made on.
struct PushPlace {
    std::shared_ptr<async::Receiver<bool>> previous;  // none: nothing saved before it still runs
    std::shared_ptr<async::Receiver<bool>> mine;
    async::Sender<bool> over;
};

std::mutex& push_order_mutex() {
    static std::mutex mu;
    return mu;
}

// Under push_order_mutex: the end of the push saved last, while its task holds it.
std::weak_ptr<async::Receiver<bool>>& last_push() {
    static std::weak_ptr<async::Receiver<bool>> last;
    return last;
}

async::Task<void> push_then_hand_over(std::shared_ptr<const KernelRuleSender> sender,
                                      std::vector<KernelRuleChange> changes, async::Sender<PushDone> done,
                                      PushPlace place) {
    PushDone d;
    try {
        if (place.previous) {
            auto before = place.previous->receive();
            (void)co_await std::move(before);
            place.previous.reset();
        }
        auto push = sender->push(std::move(changes));
        d.outcome = co_await std::move(push);
    } catch (...) {
        d.error = std::current_exception();
    }
    place.over.reset();
    (void)done.try_send(std::move(d));
}

// What the blocking part of the POST leaves to the request: the refusal, or the push's outcome
// (or the push still under way).
struct Staged {
    std::optional<Response> refusal;
    std::size_t total = 0;        // commands in the push
    std::size_t file_blocks = 0;  // of which file blocks (the first ones)
    std::optional<PushDone> done;
    std::optional<async::Receiver<PushDone>> push_done;  // when `done` is not in yet
};

// The blocking part of the POST once the body is read: the audit entry and the file; then the
// kernel push, which runs on `push_ex`. Runs on the blocking pool. A push still waiting for room in the command channel
// is awaited by the request on its own executor: it needs no thread meanwhile, and the push's
// end resumes the request without a hop through the pool.
Staged save_start_push_audit(const ApiState& state, const async::Executor& push_ex,
                             const std::vector<FileAccessRule>& rules) {
    Staged out;
    // The save and the push's place in line together, so pushes follow the order of the saves.
    std::unique_lock order(push_order_mutex());
    SavedRules saved = save_rules(state, rules);
    if (saved.refusal) {
        out.refusal = std::move(saved.refusal);
        return out;
    }
    out.total = saved.plan.changes.size();
    out.file_blocks = saved.plan.file_blocks;
    if (state.kernel_rules) {
        auto queue = async::make_queue<PushDone>(push_ex, 1);
        out.push_done.emplace(std::move(queue.second));
        auto line = async::make_queue<bool>(push_ex, 1);
        auto mine = std::make_shared<async::Receiver<bool>>(std::move(line.second));
        PushPlace place{last_push().lock(), mine, std::move(line.first)};
        last_push() = mine;
        auto task = push_then_hand_over(state.kernel_rules, std::move(saved.plan.changes), std::move(queue.first),
                                        std::move(place));
        boost::asio::co_spawn(push_ex, std::move(task), boost::asio::detached);
    } else {
        out.done.emplace(PushDone{push_through_callbacks(state, saved.plan.changes), nullptr});
    }
    order.unlock();

    if (out.push_done) {
        out.done = out.push_done->try_receive();
        if (out.done) out.push_done.reset();
    }
    return out;
}

// The log line and the reply once the push is over.
Response push_reply(std::size_t n, const Staged& staged, const KernelPushOutcome& pushed) {
    if (!pushed.running) {
        log::warn(kRulesKernelNotRunning);
    } else {
        const std::size_t blocks = std::min(pushed.sent, staged.file_blocks);
        log::info("File access rules: pushed " + std::to_string(blocks) + " blocks to eBPF", {{"count", blocks}});
    }
    if (pushed.running && pushed.sent < staged.total)
        return rules_error(500, "kernel update incomplete: " + std::to_string(staged.total - pushed.sent) + " of " +
                                    std::to_string(staged.total) + " commands not sent");
    json::Value reply = json::Value::object();
    reply["status"] = "ok";
    reply["message"] = std::to_string(n) + " file access rules saved and enforced";
    return json_response(200, reply);
}

}  // namespace

namespace {

// The body's rules, or the reply refusing it. A body in the plain form is read without building
// its value (for a few hundred rules that is a good part of the request's own work, allocating
// and freeing ahead of the save and of the reply); any other goes through the value as before.
std::expected<std::vector<FileAccessRule>, Response> rules_of_body(std::string_view text) {
    if (auto plain = identity::read_plain_rules_body(text)) return std::move(*plain);
    auto body = parse_json_value_body(text);
    if (!body) return std::unexpected(std::move(body.error()));
    auto rules = identity::parse_rules_body(*body);
    if (!rules)
        return std::unexpected(rules_error(400, std::string(identity::kInvalidRulesPrefix) + rules.error().to_string()));
    return std::move(*rules);
}

}  // namespace

Reply update_file_access_rules(const ApiState& state, Request& req) {
    std::expected<std::vector<FileAccessRule>, Response> rules;
    {
        auto text = co_await read_json_body_text(req);
        if (!text) co_return std::move(text.error());
        rules = rules_of_body(*text);
    }
    if (!rules) co_return std::move(rules.error());

    const std::size_t n = rules->size();
    const async::Executor io = co_await boost::asio::this_coro::executor;
    auto work = [&state, io, rules = std::move(*rules)] { return save_start_push_audit(state, io, rules); };
    Staged staged = co_await offload(req.blocking_pool(), std::move(work));
    if (staged.refusal) co_return std::move(*staged.refusal);
    if (!staged.done) {
        auto next = staged.push_done->receive();
        staged.done = co_await std::move(next);
        // The push task always hands over, unless the daemon stops under it.
        if (!staged.done) staged.done.emplace(PushDone{{true, 0}, nullptr});
    }
    if (staged.done->error) std::rethrow_exception(staged.done->error);
    co_return push_reply(n, staged, staged.done->outcome);
}

}  // namespace hv::api::routes
