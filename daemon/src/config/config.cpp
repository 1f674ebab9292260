#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "config/schema.hpp"
#include "config/toml_emitter.hpp"
#include "fscache/fscache.hpp"

namespace hv::config {

namespace {

constexpr std::string_view kNotFound = "Config not found — using defaults";
constexpr std::string_view kParseError = "Config parse error — using defaults";
constexpr std::string_view kLoaded = "Config loaded";
constexpr std::string_view kUnsafeFile = "Config file writable by users other than root — refused, using defaults";

// ---------------------------------------------------------------------------------------------
// Reading from toml++ nodes. Error texts name what was found and what was expected; a string's
// content is never quoted, since the file holds tokens and keys.

std::string found_of(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
        case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "datetime";
        default: return "value";
    }
}

std::string with_position(std::string msg, const toml::source_region& src) {
    if (src.begin.line > 0)
        msg += " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
    return msg;
}

// toml++ quotes a whole number literal that it cannot represent; such a literal may be a
// credential typed without quotes, so it is left out of the text.
std::string parse_fault_text(std::string_view description) {
    std::string d(description);
    for (std::string_view tail : {"' is not representable", "' could not be interpreted"}) {
        const size_t end = d.find(tail);
        if (end == std::string::npos) continue;
        const size_t begin = d.rfind(": '", end);
        if (begin == std::string::npos) continue;
        d.replace(begin + 2, end + 1 - (begin + 2), "the literal");
    }
    return d;
}

std::unexpected<Error> fault(std::string msg, const std::string& path, const toml::node& n) {
    if (!path.empty()) msg += " for key `" + path + "`";
    return fail(with_position(std::move(msg), n.source()));
}

std::unexpected<Error> type_fault(const toml::node& n, std::string_view expected, const std::string& path) {
    return fault("invalid type: " + found_of(n) + ", expected " + std::string(expected), path, n);
}

template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

template <class E>
std::string expected_variants() {
    const auto& names = schema::Enum<E>::names;
    auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (names.size() == 1) return "expected " + q(names[0]);
    if (names.size() == 2) return "expected " + q(names[0]) + " or " + q(names[1]);
    std::string out = "expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
    }
    return out;
}

template <schema::IsEnum E>
Result<void> read_enum(const toml::node& n, E& out, const std::string& path) {
    using S = schema::Enum<E>;
    std::string_view variant;
    const toml::node* unit = nullptr;
    if (const auto* s = n.as_string()) {
        variant = s->get();
    } else if (const auto* t = n.as_table()) {
        // The one-key table form: { name = {} }.
        if (t->size() != 1) return type_fault(n, "enum " + std::string(S::name), path);
        variant = t->cbegin()->first.str();
        unit = &t->cbegin()->second;
    } else {
        return type_fault(n, "enum " + std::string(S::name), path);
    }
    for (size_t i = 0; i < S::names.size(); ++i) {
        if (S::names[i] != variant) continue;
        if (unit) {
            const auto* ut = unit->as_table();
            if (!ut || !ut->empty()) return type_fault(*unit, "unit", path);
        }
        out = static_cast<E>(i);
        return {};
    }
    return fault("unknown variant `" + std::string(variant) + "`, " + expected_variants<E>(), path, n);
}

template <class T>
Result<void> read_value(const toml::node& n, T& out, const std::string& path);

template <schema::IsRecord R>
Result<void> read_record(const toml::node& n, R& out, const std::string& path) {
    using S = schema::Record<R>;
    const std::string prefix = path.empty() ? std::string() : path + ".";
    Result<void> res;
    if (const auto* t = n.as_table()) {
        schema::all_members<R>([&](const auto& m) {
            const toml::node* child = t->get(m.name);
            if (!child) {
                if (m.required) res = fault("missing field `" + std::string(m.name) + "`", path, n);
                return bool(res);
            }
            res = read_value(*child, out.*(m.ptr), prefix + std::string(m.name));
            return bool(res);
        });
        return res;
    }
    if (const auto* a = n.as_array()) {
        // Positional form: values in declaration order, missing trailing ones keep their defaults.
        constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(S::members)>>;
        size_t i = 0;
        schema::all_members<R>([&](const auto& m) {
            const size_t idx = i++;
            if (idx >= a->size()) {
                if (m.required)
                    res = fault("invalid length " + std::to_string(a->size()) + ", expected struct " +
                                    std::string(S::name) + " with " + std::to_string(count) + " elements",
                                path, n);
                return bool(res);
            }
            res = read_value(*a->get(idx), out.*(m.ptr), prefix + std::string(m.name));
            return bool(res);
        });
        return res;
    }
    return type_fault(n, "struct " + std::string(S::name), path);
}

template <class T>
Result<void> read_value(const toml::node& n, T& out, const std::string& path) {
    if constexpr (schema::is_optional<T>::value) {
        typename T::value_type v{};
        if (auto r = read_value(n, v, path); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        const auto* s = n.as_string();
        if (!s) return type_fault(n, "a string", path);
        out = s->get();
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        const auto* b = n.as_boolean();
        if (!b) return type_fault(n, "a boolean", path);
        out = b->get();
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        const auto* i = n.as_integer();
        if (!i) return type_fault(n, unsigned_name<T>(), path);
        const int64_t v = i->get();
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
            return fault("invalid value: integer `" + std::to_string(v) + "`, expected " +
                             std::string(unsigned_name<T>()),
                         path, n);
        out = static_cast<T>(v);
        return {};
    } else if constexpr (schema::IsEnum<T>) {
        return read_enum(n, out, path);
    } else if constexpr (schema::is_vector<T>::value) {
        const auto* a = n.as_array();
        if (!a) return type_fault(n, "a sequence", path);
        T list;
        list.reserve(a->size());
        for (size_t i = 0; i < a->size(); ++i) {
            typename T::value_type v{};
            if (auto r = read_value(*a->get(i), v, path + "[" + std::to_string(i) + "]"); !r) return r;
            list.push_back(std::move(v));
        }
        out = std::move(list);
        return {};
    } else {
        static_assert(schema::IsRecord<T>, "no TOML form for this member type");
        return read_record(n, out, path);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing: a record's own keys first, in declaration order, then its nested tables and lists of
// tables, in declaration order.

template <class T>
Result<void> write_key(TomlEmitter& e, std::string_view key, const T& v) {
    if constexpr (schema::is_optional<T>::value) {
        if (!v) return {};
        return write_key(e, key, *v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return e.string(key, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        e.boolean(key, v);
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return e.integer(key, v);
    } else if constexpr (schema::IsEnum<T>) {
        const auto idx = static_cast<size_t>(v);
        if (idx >= schema::Enum<T>::names.size()) return fail("the value of `" + std::string(key) + "` names no variant");
        return e.string(key, schema::Enum<T>::names[idx]);
    } else if constexpr (schema::is_vector<T>::value) {
        static_assert(schema::IsRecord<typename T::value_type>, "only lists of records are written");
        if (v.empty()) e.empty_array(key);
        return {};
    } else {
        static_assert(schema::IsRecord<T>, "no TOML form for this member type");
        return {};  // its own table, written after the keys
    }
}

template <schema::IsRecord R>
Result<void> write_record(TomlEmitter& e, const R& r, const std::string& path, bool list_element) {
    if (!path.empty()) {
        if (list_element) e.array_table(path);
        else e.table(path);
    }
    Result<void> res;
    schema::all_members<R>([&](const auto& m) {
        res = write_key(e, m.name, r.*(m.ptr));
        return bool(res);
    });
    if (!res) return res;
    const std::string prefix = path.empty() ? std::string() : path + ".";
    schema::all_members<R>([&](const auto& m) {
        using T = std::remove_cvref_t<decltype(r.*(m.ptr))>;
        const auto& v = r.*(m.ptr);
        if constexpr (schema::IsRecord<T>) {
            res = write_record(e, v, prefix + std::string(m.name), false);
        } else if constexpr (schema::is_vector<T>::value) {
            for (const auto& el : v) {
                res = write_record(e, el, prefix + std::string(m.name), true);
                if (!res) break;
            }
        }
        return bool(res);
    });
    return res;
}

// ---------------------------------------------------------------------------------------------
// JSON writing from the same declarations.

template <class T>
nlohmann::ordered_json json_value(const T& v) {
    if constexpr (schema::is_optional<T>::value) {
        return v ? json_value(*v) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_unsigned_v<T>) {
        return nlohmann::ordered_json(v);
    } else if constexpr (schema::IsEnum<T>) {
        return nlohmann::ordered_json(std::string(name(v)));
    } else if constexpr (schema::is_vector<T>::value) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& el : v) arr.push_back(json_value(el));
        return arr;
    } else {
        static_assert(schema::IsRecord<T>, "no JSON form for this member type");
        auto obj = nlohmann::ordered_json::object();
        schema::for_each_member<T>([&](const auto& m) { obj[std::string(m.name)] = json_value(v.*(m.ptr)); });
        return obj;
    }
}

template <schema::IsEnum E>
std::string_view enum_name(E v) {
    const auto idx = static_cast<size_t>(v);
    const auto& names = schema::Enum<E>::names;
    return idx < names.size() ? names[idx] : std::string_view();
}

// ---------------------------------------------------------------------------------------------
// Files.

// The octal text of a file mode: "0666".
std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

Result<std::string> read_config_file(const std::filesystem::path& path, bool* refused) {
    if (refused) *refused = false;
    // O_NONBLOCK and O_NOCTTY keep a FIFO or a terminal from holding the read before the type
    // check refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Error::os(errno, "open " + path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::os(err, "stat " + path.string()));
    }
    // A root daemon takes its settings only from a file nobody else can change, as sshd does.
    if (::geteuid() == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))) {
        ::close(fd);
        if (refused) *refused = true;
        return fail(path.string() + " is writable by a user other than root (mode " + mode_text(st.st_mode) +
                    ", owner uid " + std::to_string(st.st_uid) + ")");
    }
    auto text = fscache::read(fd, kMaxConfigBytes);
    ::close(fd);
    if (!text) return fail(std::move(text.error()).context("read " + path.string()));
    if (!valid_utf8(*text)) return fail("read " + path.string() + ": stream did not contain valid UTF-8");
    return text;
}

namespace {

std::optional<std::string> passwd_home_of(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !res || !pw.pw_dir) return std::nullopt;
        return std::string(pw.pw_dir);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view name(SlmMode m) { return enum_name(m); }
std::string_view name(ModelArmorMode m) { return enum_name(m); }
std::string_view name(PiiAction a) { return enum_name(a); }

nlohmann::ordered_json to_json(const PiiSection& pii) { return json_value(pii); }
nlohmann::ordered_json to_json(const EnforcementSection& section) { return json_value(section); }

Result<DaemonConfig> DaemonConfig::parse(std::string_view toml_text) {
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return fail(with_position(parse_fault_text(e.description()), e.source()));
    }
    DaemonConfig cfg;
    if (auto r = read_record(root, cfg, ""); !r) return fail(r.error());
    return cfg;
}

Result<std::string> DaemonConfig::to_toml() const {
    TomlEmitter e;
    if (auto r = write_record(e, *this, "", false); !r) return fail(r.error());
    return std::move(e).text();
}

LoadReport DaemonConfig::load_from(const std::filesystem::path& path) {
    LoadReport rep;
    rep.path = path;
    bool refused = false;
    auto text = read_config_file(path, &refused);
    if (!text && refused) {
        rep.status = LoadStatus::Faulty;
        rep.error = text.error().to_string();
        log::error(kUnsafeFile, {{"path", path.string()}, {"err", rep.error}});
        return rep;
    }
    if (!text) {
        rep.status = LoadStatus::NotFound;
        rep.error = text.error().to_string();
        log::info(kNotFound, {{"path", path.string()}});
        return rep;
    }
    auto cfg = parse(*text);
    if (!cfg) {
        rep.status = LoadStatus::Faulty;
        rep.error = cfg.error().to_string();
        log::warn(kParseError, {{"path", path.string()}, {"err", rep.error}});
        return rep;
    }
    rep.config = std::move(*cfg);
    rep.status = LoadStatus::Loaded;
    log::info(kLoaded, {{"path", path.string()}});
    return rep;
}

LoadReport DaemonConfig::load_with_status() { return load_from(config_path()); }

DaemonConfig DaemonConfig::load() { return load_with_status().config; }

SiemConfig DaemonConfig::to_siem_config() const {
    const SiemSection& s = siem;
    SiemConfig out;
    if (s.splunk_url && s.splunk_token)
        out.targets.push_back({SiemTarget::Splunk{*s.splunk_url, *s.splunk_token, s.splunk_index}});
    if (s.elasticsearch_url && s.elasticsearch_index)
        out.targets.push_back(
            {SiemTarget::Elasticsearch{*s.elasticsearch_url, *s.elasticsearch_index, s.elasticsearch_api_key}});
    if (s.syslog_host && s.syslog_port) out.targets.push_back({SiemTarget::Syslog{*s.syslog_host, *s.syslog_port, 16}});
    if (s.sentinel_workspace_id && s.sentinel_key)
        out.targets.push_back({SiemTarget::Sentinel{*s.sentinel_workspace_id, *s.sentinel_key, "HalvorinEvents"}});
    out.enabled = !out.targets.empty();
    return out;
}

std::vector<DlpRouteConfig> dlp_route_configs(const std::vector<DlpKeyRouteEntry>& routes) {
    std::vector<DlpRouteConfig> out;
    out.reserve(routes.size());
    for (const auto& r : routes) out.push_back({r.env_var, r.destination});
    return out;
}

PathEnv PathEnv::current() {
    PathEnv env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    env.euid = ::geteuid();
    env.passwd_home = [uid = env.euid] { return passwd_home_of(uid); };
    return env;
}

std::filesystem::path config_path() { return config_path(PathEnv::current()); }

std::filesystem::path config_path(const PathEnv& env) {
    if (auto v = env.getenv("HALVORIN_CONFIG"); v && valid_utf8(*v)) return std::filesystem::path(*v);
    if (env.euid == 0) return paths::sys("/etc/halvorin/daemon.toml");

    std::optional<std::filesystem::path> dir;
    if (auto x = env.getenv("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') {
        dir = std::filesystem::path(*x);
    } else {
        std::optional<std::string> home = env.getenv("HOME");
        if (!home || home->empty()) home = env.passwd_home ? env.passwd_home() : std::nullopt;
        if (home && !home->empty()) dir = std::filesystem::path(*home) / ".config";
    }
    if (!dir) dir = paths::sys("/tmp");
    return *dir / "halvorin" / "daemon.toml";
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return fail(Error::os(EISDIR, "write " + path.string()));
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);  // a failure shows in the write below
    }
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;

    std::string tmp = (dir / ("." + name.string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(Error::os(errno, "create a temporary file in " + dir.string()));
    auto abandon = [&](int err, std::string what) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(Error::os(err, what));
    };
    if (::fchmod(fd, 0600) != 0) return abandon(errno, "chmod " + tmp);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno, "write " + tmp);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno, "sync " + tmp);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::os(err, "close " + tmp));
    }
    // rename replaces a symbolic link at `path` itself; it never writes through it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::os(err, "rename " + tmp + " to " + path.string()));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace hv::config
