#pragma once
// The agent's daemon tools: six read tools registered on every turn and four write tools behind
// the write switch and the confirmation hook. Each reads its argument text into its record,
// makes one request through the turn's shared daemon client and hands the reply to the model as
// text; a failure is that call's text for the model, and the turn goes on.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <chrono>

#include "common/async.hpp"
#include "common/json.hpp"
#include "daemon/client.hpp"

namespace hv::engineer {

struct ToolDefinition {
    std::string name;
    std::string description;
    json::Value parameters;  // a JSON Schema
};

// The output text for the model, or the failure's text given to it instead.
using ToolOutput = std::expected<std::string, std::string>;

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string_view name() const = 0;
    // The same whatever prompt text the framework passes.
    virtual ToolDefinition definition(std::string_view prompt) const = 0;
    virtual async::Task<ToolOutput> call(std::string arguments) const = 0;
};

// A JSON string as its bare content; any other value as compact JSON with the members of every
// object in ascending byte order, UTF-8 unescaped and floats in their shortest form.
std::string output_text(const json::Value& value);

// One GET of a fixed route, its reply whole.
class DaemonRead : public Tool {
public:
    DaemonRead(std::shared_ptr<const Daemon> daemon, std::string_view name, std::string_view description,
               std::string_view path)
        : daemon_(std::move(daemon)), name_(name), description_(description), path_(path) {}
    std::string_view name() const override { return name_; }
    ToolDefinition definition(std::string_view prompt) const override;
    async::Task<ToolOutput> call(std::string arguments) const override;

private:
    std::shared_ptr<const Daemon> daemon_;
    std::string_view name_;
    std::string_view description_;
    std::string_view path_;
};

struct GetStatus : DaemonRead {
    explicit GetStatus(std::shared_ptr<const Daemon> d);
};
struct GetPolicy : DaemonRead {
    explicit GetPolicy(std::shared_ptr<const Daemon> d);
};
struct GetNetwork : DaemonRead {
    explicit GetNetwork(std::shared_ptr<const Daemon> d);
};
struct ListSessions : DaemonRead {
    explicit ListSessions(std::shared_ptr<const Daemon> d);
};
struct ListThreats : DaemonRead {
    explicit ListThreats(std::shared_ptr<const Daemon> d);
};

// Makes the daemon run the skill-surface scan (a POST the read-only token may make).
class ScanSkills : public Tool {
public:
    explicit ScanSkills(std::shared_ptr<const Daemon> d) : daemon_(std::move(d)) {}
    std::string_view name() const override { return "scan_agent_skills"; }
    ToolDefinition definition(std::string_view prompt) const override;
    async::Task<ToolOutput> call(std::string arguments) const override;

private:
    std::shared_ptr<const Daemon> daemon_;
};

// A write: the argument read into its record, the literal shown to the operator, the route and
// the body sent once confirmed.
struct PreparedWrite {
    std::string literal;
    std::string_view path;
    json::Value body;
};
using PrepareWrite = std::expected<PreparedWrite, std::string> (*)(std::string_view arguments);

// The hook is asked once with "<name> <argument literal>"; a no (or no hook) answers
// {"status":"declined by user — not applied"} and sends nothing.
class DaemonWrite : public Tool {
public:
    DaemonWrite(std::shared_ptr<const Daemon> daemon, std::string_view name, std::string_view description,
                std::string_view property, std::string_view type, PrepareWrite prepare)
        : daemon_(std::move(daemon)),
          name_(name),
          description_(description),
          property_(property),
          type_(type),
          prepare_(prepare) {}
    std::string_view name() const override { return name_; }
    ToolDefinition definition(std::string_view prompt) const override;
    async::Task<ToolOutput> call(std::string arguments) const override;

private:
    std::shared_ptr<const Daemon> daemon_;
    std::string_view name_;
    std::string_view description_;
    std::string_view property_;
    std::string_view type_;
    PrepareWrite prepare_;
};

struct SetEnforce : DaemonWrite {
    explicit SetEnforce(std::shared_ptr<const Daemon> d);
};
struct SetNetworkMode : DaemonWrite {
    explicit SetNetworkMode(std::shared_ptr<const Daemon> d);
};
struct BlockFile : DaemonWrite {
    explicit BlockFile(std::shared_ptr<const Daemon> d);
};
struct BlockDomain : DaemonWrite {
    explicit BlockDomain(std::shared_ptr<const Daemon> d);
};

// One remediation the model asks the operator to apply; applied only by the operator's click.
struct Proposal {
    std::string kind;
    std::string target;
    std::string reason;
};

// The proposals of one turn, in call order.
class ProposalList {
public:
    void append(Proposal p) {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(p));
    }
    std::vector<Proposal> copy() const {
        std::lock_guard lock(mu_);
        return items_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Proposal> items_;
};

// Records one proposal (texts unchecked, duplicates kept) and answers a fixed status.
class ProposeAction : public Tool {
public:
    explicit ProposeAction(std::shared_ptr<ProposalList> list) : list_(std::move(list)) {}
    std::string_view name() const override { return "propose_action"; }
    ToolDefinition definition(std::string_view prompt) const override;
    async::Task<ToolOutput> call(std::string arguments) const override;

private:
    std::shared_ptr<ProposalList> list_;
};

// Asks the security-specialised model server one question (no key, a fresh client per call) and
// answers choices[0].message.content, or "(no answer)" when the reply holds none.
class ConsultSecurity : public Tool {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{5'000};
        std::chrono::milliseconds total_timeout{120'000};
    };
    ConsultSecurity(std::string url, std::string model) : ConsultSecurity(std::move(url), std::move(model), Options{}) {}
    ConsultSecurity(std::string url, std::string model, Options options)
        : url_(std::move(url)), model_(std::move(model)), options_(options) {}
    std::string_view name() const override { return "consult_security_model"; }
    ToolDefinition definition(std::string_view prompt) const override;
    async::Task<ToolOutput> call(std::string arguments) const override;

private:
    std::string url_;
    std::string model_;
    Options options_;
};

// In registration order: get_status, get_policy, get_network_policy, list_sessions, list_threats,
// scan_agent_skills.
std::vector<std::unique_ptr<Tool>> read_tools(const std::shared_ptr<const Daemon>& daemon);
// In registration order: set_enforce_mode, set_network_mode, block_file, block_domain.
std::vector<std::unique_ptr<Tool>> write_tools(const std::shared_ptr<const Daemon>& daemon);

}  // namespace hv::engineer
