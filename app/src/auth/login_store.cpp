#include "auth/login_store.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "auth/keyring.hpp"
#include "common/utf8.hpp"
#include "local/files.hpp"

extern char** environ;

namespace hv::app::auth {

namespace {

using Args = std::vector<json::Value>;

constexpr std::string_view kLoginFile = "quillomere/auth.json";
// A login file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxLoginFile = size_t{16} << 20;

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json::Value member_or_null(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? json::Value(nullptr) : *it;
}

// The login file's document, when it is a readable regular file holding valid JSON.
std::optional<json::Value> read_login_file() {
    auto text = local::read_regular(login_file_path(), kMaxLoginFile);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

json::Value opt_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path login_file_path() {
    if (auto dir = local::config_dir()) return *dir / kLoginFile;
    return std::filesystem::path(kLoginFile);
}

json::Value auth_value(const AuthData& a) {
    json::Value v = json::Value::object();
    v["email"] = opt_value(a.email);
    v["user_id"] = opt_value(a.user_id);
    v["id_token"] = opt_value(a.id_token);
    return v;
}

bool save_auth(AppState& state, const json::Value& data) {
    AuthData next{string_member(data, "email"), string_member(data, "userId"), string_member(data, "idToken")};
    if (next.email && next.id_token) keyring_store(*next.email, *next.id_token);
    state.with_auth([&](AuthData& a) { a = next; });
    // The token never goes to the file: only the two members below are written.
    json::Value file = json::Value::object();
    file["email"] = member_or_null(data, "email");
    file["userId"] = member_or_null(data, "userId");
    const auto path = login_file_path();
    local::make_parents(path);
    (void)local::write_replace(path, json::dump(file));
    return true;
}

AuthData get_auth(AppState& state) {
    auto doc = read_login_file();
    std::optional<std::string> email = doc ? string_member(*doc, "email") : std::nullopt;
    if (!email) return state.with_auth([](AuthData& a) { return a; });
    AuthData fresh;
    fresh.email = email;
    fresh.id_token = keyring_lookup(*email);
    if (!fresh.id_token) fresh.id_token = string_member(*doc, "idToken");
    fresh.user_id = string_member(*doc, "userId");
    state.with_auth([&](AuthData& a) { a = fresh; });
    return fresh;
}

bool logout(AppState& state) {
    std::optional<std::string> held;
    state.with_auth([&](AuthData& a) {
        held = a.email;
        if (a.email) keyring_clear(*a.email);
    });
    state.with_auth([](AuthData& a) { a = AuthData{}; });
    // The entry of the address in the file goes too: after a restart the record in memory is
    // empty, and the token would otherwise stay in the keyring after a sign-out.
    const auto path = login_file_path();
    if (auto doc = read_login_file())
        if (auto email = string_member(*doc, "email"); email && email != held) keyring_clear(*email);
    ::unlink(path.c_str());
    return true;
}

bool openable_login_url(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    if (ascii_iequal_prefix(url, "https://")) return url.size() > 8;
    if (!ascii_iequal_prefix(url, "http://")) return false;
    std::string_view rest = url.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view host = authority;
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        for (char c : port)
            if (c < '0' || c > '9') return false;
    }
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "localhost" || lower == "127.0.0.1";
}

bool open_login_url(std::string_view url) {
    if (!openable_login_url(url)) return true;
    std::string prog = "xdg-open";
    std::string arg(url);
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return true;
    // Reaped in the background so that no zombie stays; the command does not wait for it.
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void register_login_commands(Registry& registry) {
    registry.set_body("save_auth", [](const Args& a, CommandEnv& env) -> Outcome {
        return json::Value(save_auth(env.state, a[0]));
    });
    registry.set_body("get_auth", [](const Args&, CommandEnv& env) -> Outcome { return auth_value(get_auth(env.state)); });
    registry.set_body("logout", [](const Args&, CommandEnv& env) -> Outcome { return json::Value(logout(env.state)); });
    registry.set_body("open_login_url", [](const Args& a, CommandEnv&) -> Outcome {
        return json::Value(open_login_url(a[0].get_ref<const std::string&>()));
    });
}

}  // namespace hv::app::auth
