// Strict reading of the enforcement update body, with the dotted path of the offending member.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "config/config.hpp"
#include "config/schema.hpp"

namespace hv::config {

namespace {

constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

// The members being read, outermost first: a key or an array index.
struct Path {
    std::vector<std::string> segments;  // "key" or "[3]"

    std::string render() const {
        std::string out;
        for (const auto& s : segments) {
            if (!out.empty() && s.front() != '[') out += '.';
            out += s;
        }
        return out;
    }
};

template <class T>
bool read_member(json::Reader& r, T& out, Path& path);

template <schema::IsRecord R>
bool read_record(json::Reader& r, R& out, Path& path) {
    using S = schema::Record<R>;
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(S::members)>>;
    static_assert(count <= 64);
    const int c = r.peek();
    if (c == '{') {
        if (!r.enter_object()) return false;
        uint64_t seen = 0;
        std::string key;
        for (;;) {
            const int k = r.next_key(key);
            if (k < 0) return false;
            if (k == 0) break;
            size_t idx = 0;
            bool known = false;
            bool ok = true;
            schema::all_members<R>([&](const auto& m) {
                if (m.name != key) {
                    ++idx;
                    return true;
                }
                known = true;
                if (seen & (uint64_t(1) << idx)) {
                    ok = r.fail_duplicate(m.name);
                    return false;
                }
                seen |= uint64_t(1) << idx;
                if (!r.colon()) {
                    ok = false;
                    return false;
                }
                path.segments.push_back(key);
                ok = read_member(r, out.*(m.ptr), path);
                if (ok) path.segments.pop_back();
                return false;
            });
            if (!ok) return false;
            if (!known) {
                // Skipped, but it must still be well-formed JSON.
                if (!r.colon()) return false;
                path.segments.push_back(key);
                if (!r.skip_value()) return false;
                path.segments.pop_back();
            }
        }
        return r.leave_object();
    }
    if (c == '[') {
        // Positional form: members in declaration order; missing trailing ones keep their defaults.
        if (!r.enter_array()) return false;
        size_t i = 0;
        bool ended = false;
        bool ok = schema::all_members<R>([&](const auto& m) {
            const int k = r.next_element();
            if (k < 0) return false;
            if (k == 0) {
                ended = true;
                return false;
            }
            path.segments.push_back("[" + std::to_string(i++) + "]");
            if (!read_member(r, out.*(m.ptr), path)) return false;
            path.segments.pop_back();
            return true;
        });
        if (!ok && !ended) return false;
        if (!ended) {
            const int k = r.next_element();
            if (k < 0) return false;
            if (k == 1) return r.fail_peek("trailing characters");
        }
        return r.leave_array();
    }
    return r.fail_invalid_type("struct " + std::string(S::name));
}

template <class T>
bool read_member(json::Reader& r, T& out, Path& path) {
    if constexpr (std::is_same_v<T, std::string>) {
        return r.read_string(out);
    } else {
        static_assert(schema::IsRecord<T>, "the enforcement body holds only texts and records");
        return read_record(r, out, path);
    }
}

// Faults of shape (the JSON was well-formed) as opposed to faults of syntax.
bool is_data_fault(std::string_view message) {
    for (std::string_view p : {"invalid type:", "invalid value:", "invalid length", "missing field", "duplicate field",
                               "unknown field", "unknown variant"})
        if (message.starts_with(p)) return true;
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// application/json or application/<anything>+json, parameters allowed.
bool json_content_type(std::string_view header) {
    std::string essence = lower_ascii(trim(header.substr(0, header.find(';'))));
    const size_t slash = essence.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type(essence.data(), slash);
    std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (type != "application" || subtype.empty()) return false;
    if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
    if (subtype == "json") return true;
    const size_t plus = subtype.find('+');
    return plus != std::string_view::npos && plus > 0 && subtype.substr(plus + 1) == "json";
}

}  // namespace

std::expected<EnforcementSection, BodyRejection> read_enforcement_body(std::string_view content_type,
                                                                       std::string_view body) {
    if (!json_content_type(content_type)) return std::unexpected(BodyRejection{415, std::string(kNotJson)});
    json::Reader r(body);
    EnforcementSection section;
    Path path;
    if (read_record(r, section, path) && r.finish()) return section;
    json::ReadError err = r.take_error();
    std::string where = path.render();
    std::string detail = (where.empty() ? std::string() : where + ": ") + err.to_string();
    if (is_data_fault(err.message)) return std::unexpected(BodyRejection{422, std::string(kData) + detail});
    return std::unexpected(BodyRejection{400, std::string(kSyntax) + detail});
}

}  // namespace hv::config
