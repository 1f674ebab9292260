#include "common/http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_set>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include "common/async.hpp"
#include "common/keep.hpp"
#include "common/guarded.hpp"

namespace hv::http {

namespace {

// This process's open descriptors, in order, each with the file it names (device and inode): a
// number that another thread closed and that was given again meanwhile names another file.
struct OpenDescriptor {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const OpenDescriptor&) const = default;
};

std::vector<OpenDescriptor> open_descriptors() {
    std::vector<OpenDescriptor> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            struct stat st {};
            if (fd == own || ::fstat(fd, &st) != 0) continue;
            out.push_back({fd, st.st_dev, st.st_ino});
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

constexpr std::string_view kStopped = "HTTP client stopped";

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool has_header(const Request& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower((unsigned char)k[i]) == std::tolower((unsigned char)name[i]);
        if (same) return true;
    }
    return false;
}

}  // namespace

std::string status_text(unsigned status) {
    // Registered codes whose phrase the library's table lacks.
    std::string_view reason;
    switch (status) {
        case 103: reason = "Early Hints"; break;
        case 418: reason = "I'm a teapot"; break;
        case 425: reason = "Too Early"; break;
        default: reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    }
    std::string out = std::to_string(status);
    if (!reason.empty() && reason.front() != '<') {
        out += ' ';
        out.append(reason.data(), reason.size());
    }
    return out;
}

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Request request;
    Response response;
    Client::Callback done;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

struct Client::Impl {
    Options options;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mu;
    std::vector<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<bool> abandoned{false};
    std::unordered_set<Transfer*> active;  // the client thread's own
    // Finished easy handles, reset and kept for the next requests (the client thread's own).
    static constexpr std::size_t kSpareHandles = 8;
    std::vector<CURL*> spare;

    CURL* take_handle() {
        if (spare.empty()) return curl_easy_init();
        CURL* e = spare.back();
        spare.pop_back();
        return e;
    }
    void give_back(CURL* e) {
        curl_easy_reset(e);
        if (spare.size() < kSpareHandles) spare.push_back(e);
        else curl_easy_cleanup(e);
    }

    // The library's sockets are close-on-exec like every other of the daemon's.
    static curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* a) {
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    }

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        if (t->request.body_sink) {
            if (t->request.body_sink(std::string_view(data, len))) return len;
            t->response.truncated = true;
            return 0;
        }
        const size_t cap = t->request.max_body;
        std::string& body = t->response.body;
        if (body.size() + len <= cap) {
            body.append(data, len);
            return len;
        }
        body.append(data, cap - body.size());
        t->response.truncated = true;
        return 0;  // ends the transfer: the rest of the body is not read
    }

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        if (len == 2 && data[0] == '\r' && data[1] == '\n') t->response.headers_at = std::chrono::steady_clock::now();
        return len;
    }

    static std::optional<std::uint64_t> content_length(CURL* easy) {
        curl_off_t len = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
        return static_cast<std::uint64_t>(len);
    }

    void finish(std::unique_ptr<Transfer> t, Result<Response> r) {
        in_flight.fetch_sub(1, std::memory_order_relaxed);
        if (t->easy) {
            give_back(t->easy);
            t->easy = nullptr;
        }
        auto done = std::move(t->done);
        t.reset();
        if (abandoned.load(std::memory_order_acquire)) {
            keep_until_exit(std::make_shared<Callback>(std::move(done)));
            return;
        }
        try {
            if (done) done(std::move(r));
        } catch (...) {
            // A callback's fault must not end the client's thread.
        }
    }

    bool setup(Transfer& t) {
        t.easy = take_handle();
        if (!t.easy) return false;
        CURL* e = t.easy;
        const Request& r = t.request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
        if (ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir->c_str());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.timeout.count())));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(1, r.connect_timeout.count())));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);

        if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (r.method == "POST")
                curl_easy_setopt(e, CURLOPT_POST, 1L);
            else
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (r.method == "POST" || !r.body.empty()) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            }
        }
        for (const auto& [k, v] : r.headers) t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
        // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
        t.headers = curl_slist_append(t.headers, "Expect:");
        if (r.method != "GET" && !has_header(r, "Content-Type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        return true;
    }

    void add(std::unique_ptr<Transfer> t) {
        if (!setup(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            finish(std::move(t), fail("could not start the HTTP request"));
            return;
        }
        active.insert(t.release());  // owned through `active` until the transfer ends
    }

    void complete(CURL* easy, CURLcode code) {
        Transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
        curl_multi_remove_handle(multi, easy);
        active.erase(raw);
        std::unique_ptr<Transfer> t(raw);
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->response.truncated)) {
            long status = 0;
            long version = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
            t->response.status = static_cast<unsigned>(status);
            t->response.http_major = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
            t->response.content_length = content_length(easy);
            Response r = std::move(t->response);
            finish(std::move(t), std::move(r));
            return;
        }
        std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (t->request.partial_replies && status > 0) {
            // The status line and headers came; the body did not come whole.
            t->response.status = static_cast<unsigned>(status);
            t->response.broke_off = std::move(text);
            t->response.content_length = content_length(easy);
            Response r = std::move(t->response);
            finish(std::move(t), std::move(r));
            return;
        }
        finish(std::move(t), fail(std::move(text)));
    }

    void run() {
        async::name_this_thread("halvorin-http");
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lk(mu);
                if (stopping) break;
                fresh.swap(incoming);
            }
            for (auto& t : fresh) add(std::move(t));
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left))
                if (m->msg == CURLMSG_DONE) complete(m->easy_handle, m->data.result);
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Stopping: fail whatever is still under way.
        auto under_way = std::move(active);
        active.clear();
        for (Transfer* raw : under_way) {
            curl_multi_remove_handle(multi, raw->easy);
            finish(std::unique_ptr<Transfer>(raw), fail(std::string(kStopped)));
        }
        std::vector<std::unique_ptr<Transfer>> rest;
        {
            std::lock_guard lk(mu);
            rest.swap(incoming);
        }
        for (auto& t : rest) finish(std::move(t), fail(std::string(kStopped)));
    }
};

std::shared_ptr<Client> Client::create(Options options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (impl->options.ca_file) {
        impl->ca_file = impl->options.ca_file->string();
    } else {
        impl->ca_file = env_path("SSL_CERT_FILE");
        impl->ca_dir = env_path("SSL_CERT_DIR");
    }
    // The library makes its wake-up socket pair without close-on-exec: each descriptor that
    // appears across the call (a new number, or a number that names another file than before)
    // gets the flag.
    const std::vector<OpenDescriptor> before = open_descriptors();
    impl->multi = curl_multi_init();
    for (const OpenDescriptor& d : open_descriptors())
        if (!std::binary_search(before.begin(), before.end(), d))
            if (const int flags = ::fcntl(d.fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(d.fd, F_SETFD, flags | FD_CLOEXEC);
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<std::size_t>(1, impl->options.max_idle_connections)));
    auto client = std::shared_ptr<Client>(new Client(std::move(impl)));
    Impl* raw = client->impl_.get();
    raw->thread = std::thread([raw] { run_guarded("http client", [raw] { raw->run(); }); });
    return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    if (impl_->thread.joinable()) impl_->thread.join();
    for (CURL* e : impl_->spare) curl_easy_cleanup(e);
    curl_multi_cleanup(impl_->multi);
}

void Client::start(Request request, Callback done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    impl_->in_flight.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->stopping) {
            impl_->incoming.push_back(std::move(t));
            t = nullptr;
        }
    }
    if (t) {
        impl_->finish(std::move(t), fail(std::string(kStopped)));
        return;
    }
    curl_multi_wakeup(impl_->multi);
}

void Client::abandon_callbacks() { impl_->abandoned.store(true, std::memory_order_release); }

std::size_t Client::in_flight() const { return impl_->in_flight.load(std::memory_order_relaxed); }

}  // namespace hv::http
