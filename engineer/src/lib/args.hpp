#pragma once
// The tools' argument records and the one procedure that reads them from a call's argument text.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"

namespace hv::engineer {

struct NoArgs {};
struct PathArg {
    std::string path;
};
struct DomainArg {
    std::string domain;
};
struct ModeArgs {
    std::string mode;
};
struct EnforceArgs {
    bool enabled = false;
};
struct ConsultArgs {
    std::string question;
};
struct ProposeArgs {
    std::string kind;
    std::string target;
    std::string reason;
};

// The record from the text, or the reader's error ("missing field `path` at line 1 column 2").
// A text that fails to read and is "null" once trimmed is read as "{}"; when that fails too, the
// first error stands.
template <class T>
std::expected<T, std::string> read_args(std::string_view text) {
    auto r = json::from_json<T>(text);
    if (r) return std::move(*r);
    std::string first = r.error().to_string();
    std::size_t b = text.find_first_not_of(" \t\n\r");
    std::size_t e = text.find_last_not_of(" \t\n\r");
    if (b != std::string_view::npos && text.substr(b, e - b + 1) == "null") {
        if (auto again = json::from_json<T>("{}")) return std::move(*again);
    }
    return std::unexpected(std::move(first));
}

}  // namespace hv::engineer

template <>
struct hv::json::Record<hv::engineer::NoArgs> {
    static constexpr std::string_view name = "NoArgs";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct hv::json::Record<hv::engineer::PathArg> {
    static constexpr std::string_view name = "PathArg";
    static constexpr auto fields = std::make_tuple(field("path", &hv::engineer::PathArg::path));
};
template <>
struct hv::json::Record<hv::engineer::DomainArg> {
    static constexpr std::string_view name = "DomainArg";
    static constexpr auto fields = std::make_tuple(field("domain", &hv::engineer::DomainArg::domain));
};
template <>
struct hv::json::Record<hv::engineer::ModeArgs> {
    static constexpr std::string_view name = "ModeArgs";
    static constexpr auto fields = std::make_tuple(field("mode", &hv::engineer::ModeArgs::mode));
};
template <>
struct hv::json::Record<hv::engineer::EnforceArgs> {
    static constexpr std::string_view name = "EnforceArgs";
    static constexpr auto fields = std::make_tuple(field("enabled", &hv::engineer::EnforceArgs::enabled));
};
template <>
struct hv::json::Record<hv::engineer::ConsultArgs> {
    static constexpr std::string_view name = "ConsultArgs";
    static constexpr auto fields = std::make_tuple(field("question", &hv::engineer::ConsultArgs::question));
};
template <>
struct hv::json::Record<hv::engineer::ProposeArgs> {
    static constexpr std::string_view name = "ProposeArgs";
    static constexpr auto fields = std::make_tuple(field("kind", &hv::engineer::ProposeArgs::kind),
                                                   field("target", &hv::engineer::ProposeArgs::target),
                                                   field("reason", &hv::engineer::ProposeArgs::reason));
};
