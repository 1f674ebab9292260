#include "audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace hv::cli {
namespace {

constexpr std::string_view kAuditPath = "/api/v1/audit";
constexpr std::string_view kAuditVerifyPath = "/api/v1/audit/verify";
constexpr std::string_view kAuditExportPath = "/api/v1/audit/export";
constexpr std::string_view kChainVerificationFailed = "Audit chain verification failed";
constexpr std::string_view kAuditEllipsis = "\u2026";
constexpr size_t kAuditSummaryBytes = 60;
constexpr size_t kAuditRuleWidth = 100;

// The export's temporary file: removed unless it has been renamed over the target.
class ExportFile {
public:
    explicit ExportFile(std::string target) : target_(std::move(target)) {}
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    ~ExportFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

    Result<void> create() {
        const std::filesystem::path target(target_);
        std::filesystem::path dir = target.parent_path();
        if (dir.empty()) dir = ".";
        std::string pattern = (dir / ("." + target.filename().string() + ".hv-XXXXXX")).string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) return fail(failed(errno));
        fd_ = fd;
        temp_ = std::move(pattern);
        // The mode a newly created file would get, or the mode of the file it replaces.
        struct stat st {};
        mode_t mode = 0;
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        if (::fchmod(fd_, mode) != 0) return fail(failed(errno));
        return {};
    }

    Result<void> write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(failed(errno));
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    Result<void> commit() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(failed(errno));
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(failed(errno));
        temp_.clear();
        return {};
    }

private:
    Error failed(int err) const { return Error::os(err).context("Failed to write " + target_); }

    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace

std::string audit_summary(const Json& entry) {
    std::string text = "null";
    if (entry.is_object())
        if (auto it = entry.find("payload"); it != entry.end()) text = compact(*it);
    if (text.size() <= kAuditSummaryBytes) return text;
    size_t cut = kAuditSummaryBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
    text += kAuditEllipsis;
    return text;
}

std::string render_audit(const Json& entries) {
    if (!entries.is_array() || entries.empty()) return "No audit entries.\n";
    std::string out = pad("SEQ", 6) + ' ' + pad("TIME", 26) + ' ' + pad("TYPE", 26) + " SUMMARY\n";
    for (size_t i = 0; i < kAuditRuleWidth; ++i) out += "\u2500";
    out += "\n";
    for (const Json& e : entries)
        out += pad(std::to_string(count_member(e, "seq")), 6) + ' ' + pad(text_member(e, "timestamp"), 26) + ' ' +
               pad(text_member(e, "entry_type"), 26) + ' ' + audit_summary(e) + "\n";
    out += "\n" + std::to_string(entries.size()) + " entries shown.\n";
    return out;
}

std::string render_audit_verify(const Json& verdict) {
    const std::string message = text_member(verdict, "message", "");
    std::string out;
    if (true_member(verdict, "valid")) {
        out.append(kGreen).append("\u2713 ").append(message).append(kReset).append("\n");
        return out;
    }
    out.append(kRed).append("\u2717 ").append(message).append(kReset).append("\n");
    if (verdict.is_object())
        if (auto it = verdict.find("first_invalid");
            it != verdict.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)))
            out += "  First invalid sequence: " + std::to_string(it->get<uint64_t>()) + "\n";
    return out;
}

Result<void> cmd_audit_recent(const std::string& api, uint64_t limit, Printer& out) {
    auto entries = fetch_json(api + std::string(kAuditPath) + "?limit=" + std::to_string(limit));
    if (!entries) return fail(std::move(entries.error()));
    out.print(render_audit(*entries));
    return {};
}

Result<void> cmd_audit_verify(const std::string& api, Printer& out) {
    auto verdict = fetch_json(api + std::string(kAuditVerifyPath));
    if (!verdict) return fail(std::move(verdict.error()));
    out.print(render_audit_verify(*verdict));
    if (!true_member(*verdict, "valid")) return fail(std::string(kChainVerificationFailed));
    return {};
}

Result<void> cmd_audit_export(const std::string& api, const std::string& file, Printer& out) {
    const std::string url = api + std::string(kAuditExportPath);
    if (auto checked = check_request_path(url); !checked) return fail(std::move(checked.error()));
    auto token = api_token(api_base(url));
    if (!token) return fail(std::move(token.error()));

    ExportFile target(file);
    bool opened = false;
    BodySink sink{
        .accept = [](uint16_t status) { return status >= 200 && status <= 299; },
        .write =
            [&](std::string_view bytes) -> Result<void> {
                if (!opened) {
                    opened = true;
                    if (auto made = target.create(); !made) return made;
                }
                return target.write(bytes);
            },
    };
    auto reply = http_request_streamed("GET", url, std::nullopt, *token, sink);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        return fail(parse_api_response(url, reply->status, reply->body).error());
    // An empty body never reached the sink: the file is made empty here.
    if (!opened)
        if (auto made = target.create(); !made) return made;
    if (auto done = target.commit(); !done) return done;
    out.print("Audit log exported to: " + shown(file) + "\n");
    return {};
}

}  // namespace hv::cli
