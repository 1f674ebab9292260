#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"

namespace asio = boost::asio;

bool hv::json::Codec<hv::updater::ManifestPayload>::read(Reader& r, hv::updater::ManifestPayload& p) {
    Content c;
    if (!r.read_content(c)) return false;
    if (c.kind == Content::Kind::Map) {
        std::set<std::string_view> seen;
        for (const auto& [key, _] : c.map) {
            if (!seen.insert(key).second) {
                p.duplicate = key;
                break;
            }
        }
    }
    p.value = c.to_value();
    return true;
}

namespace hv::updater {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kManualPrefix = "[Manual update required — version below minimum ";

Error caused(std::string cause, std::string_view outer) { return Error(std::move(cause)).context(std::string(outer)); }

std::vector<uint64_t> version_numbers(std::string_view text) {
    std::vector<uint64_t> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        uint64_t v = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    while (out.size() < 4) out.push_back(0);
    return out;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The staged file while it is written: the temporary name in the staging directory, its digest
// and length so far. The HTTP client's thread writes it; the task reads it after the transfer.
struct Staging {
    int dir_fd = -1;
    int fd = -1;
    std::string tmp_name;
    uint64_t limit = 0;  // bytes taken at most: the announced size + 1
    uint64_t received = 0;
    bool write_failed = false;
    int write_errno = 0;
    EVP_MD_CTX* sha = nullptr;

    ~Staging() {
        if (fd >= 0) ::close(fd);
        if (dir_fd >= 0 && !tmp_name.empty()) ::unlinkat(dir_fd, tmp_name.c_str(), 0);
        if (dir_fd >= 0) ::close(dir_fd);
        if (sha) EVP_MD_CTX_free(sha);
    }

    bool take(std::string_view piece) {
        if (received + piece.size() > limit) piece = piece.substr(0, limit - received);
        size_t off = 0;
        while (off < piece.size()) {
            const ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_failed = true;
                write_errno = errno;
                return false;
            }
            off += static_cast<size_t>(n);
        }
        EVP_DigestUpdate(sha, piece.data(), piece.size());
        received += piece.size();
        return received < limit;
    }
};

Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& dir) {
    if (!paths::running_as_root()) return paths::ensure_private_dir(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error::os(ec.value(), "create " + dir.parent_path().string()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno, "create " + dir.string()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::os(errno, "stat " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
    if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(Error::os(errno, "chmod " + dir.string()));
    return dir;
}

// fsync, mode 0755, rename onto the final name, fsync of the directory.
Result<void> finish_staging(Staging& s, const std::string& final_name) {
    if (::fsync(s.fd) != 0) return fail(caused(Error::os(errno).to_string(), "Failed to write staged binary"));
    if (::fchmod(s.fd, 0755) != 0)
        return fail(caused(Error::os(errno).to_string(), "Failed to set executable permissions"));
    ::close(s.fd);
    s.fd = -1;
    if (::renameat(s.dir_fd, s.tmp_name.c_str(), s.dir_fd, final_name.c_str()) != 0)
        return fail(caused(Error::os(errno).to_string(), "Failed to rename staged binary"));
    s.tmp_name.clear();  // nothing left to remove
    ::fsync(s.dir_fd);
    return {};
}

}  // namespace

std::string UpdateStatus::to_json() const {
    std::shared_lock lk(mu);
    return json::to_string(record);
}

// ---------------------------------------------------------------------------------------
// Trigger

// One wait's timer and whether a pull reached it, both touched on the wait's strand only: the pull's
// handler and the start of the timer run there one after the other, so whichever comes second sees
// the first.
struct CheckTrigger::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool pulled = false;
};

void CheckTrigger::pull() {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(mu_);
        pending_ = true;
        w = waiter_;
    }
    if (w)
        asio::post(w->strand, [w] {
            w->pulled = true;
            w->timer.cancel();
        });
}

async::Task<void> CheckTrigger::wait(std::chrono::milliseconds d) {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lk(mu_);
        if (pending_) {
            pending_ = false;
            co_return;
        }
        waiter_ = w;
    }
    auto start = [w, d](auto handler) {
        asio::dispatch(w->strand, [w, d, handler = std::move(handler)]() mutable {
            if (w->pulled)
                w->timer.expires_at(asio::steady_timer::time_point::min());
            else
                w->timer.expires_after(d);
            w->timer.async_wait(std::move(handler));
        });
    };
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Named before it is awaited (g++ 12 mishandles temporaries in a co_await expression).
    auto waited = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
    co_await std::move(waited);
    std::lock_guard lk(mu_);
    if (waiter_ == w) waiter_.reset();
    pending_ = false;
}

// ---------------------------------------------------------------------------------------
// Checker

UpdateChecker::UpdateChecker(std::string url, uint64_t interval, std::optional<std::string> key, Options options)
    : manifest_url_(std::move(url)),
      interval_(std::clamp(interval, kMinIntervalSecs, kMaxIntervalSecs)),
      key_(std::move(key)),
      options_(std::move(options)) {
    if (interval_ != interval)
        log::warn(kIntervalClamped, {{"configured_secs", interval}, {"interval_secs", interval_}});
    staging_dir_ = paths::running_as_root() ? paths::sys("/var/lib/halvorin/staging")
                                            : paths::temp_dir() / "halvorin-staging";
}

std::shared_ptr<UpdateChecker> UpdateChecker::new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                           std::optional<std::string> public_key_hex) {
    return new_with_key(std::move(manifest_url), check_interval_secs, std::move(public_key_hex), Options{});
}

std::shared_ptr<UpdateChecker> UpdateChecker::new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                           std::optional<std::string> public_key_hex,
                                                           Options options) {
    return std::make_shared<UpdateChecker>(std::move(manifest_url), check_interval_secs, std::move(public_key_hex),
                                           std::move(options));
}

bool UpdateChecker::is_newer(std::string_view current, std::string_view candidate) {
    const auto a = version_numbers(current), b = version_numbers(candidate);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return b[i] > a[i];
    return false;
}

std::chrono::milliseconds UpdateChecker::pause() const {
    return std::max<std::chrono::milliseconds>(std::chrono::seconds(interval_), options_.min_pause);
}

async::Task<void> UpdateChecker::run(std::shared_ptr<UpdateChecker> self) {
    co_await self->trigger_->wait(self->options_.first_delay);
    for (;;) {
        auto done = co_await self->check_once();
        if (!done) log::warn(kCheckFailed, {{"err", done.error()}});
        co_await self->trigger_->wait(self->pause());
    }
}

Result<UpdateManifest> UpdateChecker::verify_and_extract(const SignedUpdateManifest& m) const {
    if (!key_)
        return fail(
            "No update_signing_pubkey configured — refusing to trust manifest. Set [updater].public_key_hex in "
            "daemon.toml");
    if (std::all_of(key_->begin(), key_->end(), [](char c) { return c == '0'; }))
        return fail("Update signing key is all-zeros (placeholder).");
    auto key_bytes = digest::hex_decode(*key_);
    if (!key_bytes) return fail(std::move(key_bytes.error()).context("Invalid Ed25519 pubkey hex"));
    if (key_bytes->size() != 32)
        return fail("Ed25519 pubkey must be 32 bytes, got " + std::to_string(key_bytes->size()));
    ed25519::PublicKey key;
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    if (!ed25519::is_point(key)) return fail(caused("not a point of the curve", "Invalid Ed25519 public key"));
    auto sig_bytes = digest::hex_decode(m.signature);
    if (!sig_bytes) return fail(std::move(sig_bytes.error()).context("Invalid signature hex"));
    if (sig_bytes->size() != 64)
        return fail("Ed25519 signature must be 64 bytes, got " + std::to_string(sig_bytes->size()));
    ed25519::Signature sig;
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());

    std::string message;
    try {
        message = m.payload.value.dump();
    } catch (const std::exception& e) {
        return fail(caused(e.what(), "Failed to re-serialise manifest payload for verification"));
    }
    if (!ed25519::verify(key, sig, message))
        return fail(caused("signature does not match", "Ed25519 signature verification failed"));

    constexpr std::string_view kSchema = "Verified payload does not match UpdateManifest schema";
    if (m.payload.duplicate) return fail(caused("duplicate field `" + *m.payload.duplicate + "`", kSchema));
    auto manifest = json::from_json<UpdateManifest>(message);
    if (!manifest) return fail(caused(manifest.error().to_string(), kSchema));
    return std::move(*manifest);
}

async::Task<Result<void>> UpdateChecker::check_once() {
    log::info(kChecking, {{"url", manifest_url_}});
    if (!manifest_url_.starts_with(kHttps)) co_return fail("Update manifest URL must be HTTPS");

    http::Client::Options copts;
    copts.ca_file = options_.ca_file;
    auto client = http::Client::create(std::move(copts));
    http::Request req;
    req.method = "GET";
    req.url = manifest_url_;
    req.timeout = options_.manifest_timeout;
    req.connect_timeout = options_.manifest_timeout;
    req.max_body = options_.max_manifest_bytes;
    req.partial_replies = true;
    auto reply = co_await http::fetch(*client, std::move(req));
    if (!reply) co_return fail(std::move(reply.error()).context("Failed to fetch update manifest"));
    if (reply->status < 200 || reply->status > 299)
        co_return fail("Manifest fetch returned HTTP " + http::status_text(reply->status));
    if (reply->broke_off) co_return fail(caused(*reply->broke_off, "Failed to read update manifest body"));
    if (reply->truncated)
        co_return fail(caused("manifest larger than " + std::to_string(options_.max_manifest_bytes) + " bytes",
                              "Failed to read update manifest body"));

    auto signed_manifest = json::from_json<SignedUpdateManifest>(reply->body);
    if (!signed_manifest)
        co_return fail(caused(signed_manifest.error().to_string(), "Failed to parse signed update manifest"));
    auto verified = verify_and_extract(*signed_manifest);
    if (!verified)
        co_return fail(
            std::move(verified.error()).context("Update manifest signature verification failed — refusing to trust"));
    const UpdateManifest& m = *verified;

    // A replayed older manifest must not turn the published state back.
    if (latest_verified_ && is_newer(m.version, *latest_verified_))
        co_return fail("Update manifest downgrade refused: version " + m.version + " is older than " +
                       *latest_verified_);
    if (!latest_verified_ || is_newer(*latest_verified_, m.version)) latest_verified_ = m.version;

    {
        std::unique_lock lk(status_->mu);
        status_->record.last_check = time::format_offset(time::now());
    }
    if (m.platform != kPlatform) {
        log::debug(kPlatformMismatch, {{"manifest_platform", m.platform}, {"our_platform", kPlatform}});
        co_return Result<void>{};
    }
    if (m.min_version && is_newer(kVersion, *m.min_version)) {
        log::warn(kTooOld, {{"current", kVersion}, {"min_version", *m.min_version}});
        std::unique_lock lk(status_->mu);
        auto& r = status_->record;
        r.latest_version = m.version;
        r.update_available = true;
        r.release_notes = std::string(kManualPrefix) + *m.min_version + "] " + m.release_notes;
        co_return Result<void>{};
    }
    if (!is_newer(kVersion, m.version)) {
        log::info(kUpToDate, {{"current", kVersion}, {"latest", m.version}});
        std::unique_lock lk(status_->mu);
        auto& r = status_->record;
        r.latest_version = m.version;
        r.update_available = false;
        r.staged_path.reset();
        r.release_notes.reset();
        co_return Result<void>{};
    }
    log::info(kNewVersion, {{"current", kVersion}, {"available", m.version}});
    auto staged = co_await download_and_verify(m);
    if (!staged) {
        log::error(kDownloadFailed, {{"err", staged.error()}, {"version", m.version}});
        std::unique_lock lk(status_->mu);
        auto& r = status_->record;
        r.latest_version = m.version;
        r.update_available = true;
        r.staged_path.reset();
        r.release_notes = m.release_notes;
        co_return Result<void>{};
    }
    {
        std::unique_lock lk(status_->mu);
        auto& r = status_->record;
        r.latest_version = m.version;
        r.update_available = true;
        r.staged_path = staged->string();
        r.release_notes = m.release_notes;
    }
    log::info(kReadyForInstall, {{"version", m.version}, {"path", staged->string()}});
    co_return Result<void>{};
}

async::Task<Result<std::filesystem::path>> UpdateChecker::download_and_verify(const UpdateManifest& m) {
    if (!m.download_url.starts_with(kHttps)) co_return fail("Download URL must be HTTPS");
    auto dir = make_staging_dir(staging_dir_);
    if (!dir) co_return fail(std::move(dir.error()).context("Failed to create staging directory"));

    const std::string final_name = "halvorin-daemon-" + m.version + "-" + m.platform;
    if (final_name.find('/') != std::string::npos || final_name.find('\0') != std::string::npos)
        co_return fail(caused("version or platform names no plain file", "Failed to write staged binary"));
    auto staging = std::make_shared<Staging>();
    staging->dir_fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging->dir_fd < 0)
        co_return fail(Error::os(errno, "open " + dir->string()).context("Failed to create staging directory"));
    const std::string tmp_name = final_name + ".tmp";
    ::unlinkat(staging->dir_fd, tmp_name.c_str(), 0);  // a leftover of an interrupted run
    staging->fd =
        ::openat(staging->dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (staging->fd < 0)
        co_return fail(Error::os(errno, "create " + tmp_name).context("Failed to write staged binary"));
    staging->tmp_name = tmp_name;
    staging->limit = m.size_bytes == UINT64_MAX ? UINT64_MAX : m.size_bytes + 1;
    staging->sha = EVP_MD_CTX_new();
    if (!staging->sha || EVP_DigestInit_ex(staging->sha, EVP_sha256(), nullptr) != 1)
        co_return fail(caused("SHA-256 unavailable", "Failed to write staged binary"));

    http::Client::Options copts;
    copts.ca_file = options_.ca_file;
    auto client = http::Client::create(std::move(copts));
    http::Request req;
    req.method = "GET";
    req.url = m.download_url;
    req.timeout = options_.download_timeout;
    req.connect_timeout = std::min(options_.download_timeout, std::chrono::milliseconds(30'000));
    req.partial_replies = true;
    req.body_sink = [staging](std::string_view piece) { return staging->take(piece); };
    auto reply = co_await http::fetch(*client, std::move(req));
    if (!reply) co_return fail(std::move(reply.error()).context("Failed to download update binary"));
    if (reply->status < 200 || reply->status > 299)
        co_return fail("Download returned HTTP " + http::status_text(reply->status));
    if (staging->write_failed)
        co_return fail(caused(Error::os(staging->write_errno).to_string(), "Failed to write staged binary"));
    if (reply->broke_off) co_return fail(caused(*reply->broke_off, "Failed to read download body"));
    if (staging->received != m.size_bytes) {
        const uint64_t got = reply->content_length.value_or(staging->received);
        co_return fail("Size mismatch: expected " + std::to_string(m.size_bytes) + " bytes, got " +
                       std::to_string(got) + " bytes");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    EVP_DigestFinal_ex(staging->sha, md, &md_len);
    const std::string digest = digest::hex(md, md_len);
    if (digest != lower_ascii(m.sha256))
        co_return fail("SHA-256 mismatch: expected " + m.sha256 + ", got " + digest);

    auto finish = [staging, final_name] { return finish_staging(*staging, final_name); };
    Result<void> done;
    if (options_.blocking)
        done = co_await async::run_blocking(*options_.blocking, std::move(finish));
    else
        done = finish();
    if (!done) co_return fail(std::move(done.error()));
    const auto path = *dir / final_name;
    log::info(kBinaryStaged, {{"sha256", digest}, {"size", staging->received}, {"path", path.string()}});
    co_return path;
}

}  // namespace hv::updater
