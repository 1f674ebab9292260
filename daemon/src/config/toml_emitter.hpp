#pragma once
// A small TOML writer that keeps keys and tables in the order they are given (toml++ sorts them).
// Every string is escaped by the TOML rules, so no value can start a key or a table of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::config {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` as a TOML basic string, quotes included; `s` must be valid UTF-8.
std::string toml_string(std::string_view s);

class TomlEmitter {
public:
    // "[path]" and "[[path]]"; every header but the first is preceded by one blank line.
    // `path` is a dotted path of bare keys.
    void table(std::string_view path);
    void array_table(std::string_view path);

    // `key = value` lines; `key` is a bare key.
    Result<void> string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    Result<void> integer(std::string_view key, uint64_t value);
    void empty_array(std::string_view key);

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void header(std::string_view open, std::string_view path, std::string_view close);
    void line(std::string_view key, std::string_view value);
    std::string out_;
};

}  // namespace hv::config
