#pragma once
// Structured logging: `log::info("Config loaded", {{"path", p}})` writes
//   TIME LEVEL target: message key=value ...
// to standard output. The level filter comes from SPDLOG_LEVEL (default "info").
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv {
class Error;
}

namespace hv::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The most bytes of one field value a line shows: a longer value is cut at a character
// boundary and ends in "…", so outside input (a declared intent, a prompt) cannot make every
// line that names it as long as itself.
inline constexpr std::size_t kMaxFieldBytes = 4096;

// `v` itself when it fits kMaxFieldBytes, else its cut form (at most kMaxFieldBytes bytes, "…"
// included).
std::string cut_value(std::string_view v);

struct Field {
    std::string_view key;
    std::string value;
    bool text = false;  // shown quoted when it holds blanks, quotes or '='

    Field(std::string_view k, std::string_view v) : key(k), value(cut_value(v)), text(true) {}
    Field(std::string_view k, const char* v) : key(k), value(cut_value(v ? v : "")), text(true) {}
    Field(std::string_view k, const std::string& v) : key(k), value(cut_value(v)), text(true) {}
    Field(std::string_view k, const std::filesystem::path& v) : key(k), value(cut_value(v.native())), text(true) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
    Field(std::string_view k, double v);
    Field(std::string_view k, const hv::Error& e);
};

using Fields = std::initializer_list<Field>;

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // raw values
    std::string line;                                         // the rendered line, no line end

    // The raw value of a field, or nullptr.
    const std::string* field(std::string_view key) const;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view message, Fields fields, std::string_view target);
// The target of a source file: "daemon/src/config/config.cpp" gives "halvorin_daemon::config".
std::string target_of(const char* file_name);

void write_at(Level level, std::string_view message, Fields fields, const std::source_location& loc);

inline void trace(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
    write_at(Level::Trace, m, f, l);
}
inline void debug(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
    write_at(Level::Debug, m, f, l);
}
inline void info(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
    write_at(Level::Info, m, f, l);
}
inline void warn(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
    write_at(Level::Warn, m, f, l);
}
inline void error(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
    write_at(Level::Error, m, f, l);
}

// Re-reads SPDLOG_LEVEL; called once at start-up (and by tests).
void init_from_env();
// Sets the filter directly, in SPDLOG_LEVEL syntax ("info", "debug,halvorin_daemon::ipc=trace").
void set_filter(std::string_view text);

// Escapes a value for a log line: control characters become \n, \t, \r or \u{1b}, and so does
// every other character that could end a line for some reader or reorder what is shown
// (utf8::is_unsafe_to_show: C1, U+2028, U+2029, the bidirectional marks: \u{85}, \u{202e});
// bytes that are not UTF-8 become U+FFFD. The escaped text (quotes aside) is cut to
// kMaxFieldBytes as cut_value() cuts, between two characters.
std::string escape_value(std::string_view v, bool quote);

// Captures every record written while it lives (records are still printed unless `silent`).
class Capture {
public:
    explicit Capture(bool silent = false);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message`.
    std::vector<Record> find(std::string_view message) const;
    bool contains(std::string_view message) const { return !find(message).empty(); }
    void clear();
};

}  // namespace hv::log
