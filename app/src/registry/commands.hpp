#pragma once
// The command table of the desktop backend: the names the page may call and the arguments
// each one reads, and the reading of one call's argument object against it.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace hv::app {

enum class ArgKind {
    String,  // a JSON string
    U32,     // an integer from 0 to 4,294,967,295
    Any,     // any JSON value, null included
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    // Waits on something slow or outside the process (the daemon, a model, a scan, the set-up
    // tool): runs beside the fixed pool of workers, a few calls at a time.
    bool long_running = false;
    // For a long command that stands for many requests: the arguments whose values tell one
    // request from another, each with places of its own (daemon_api: its method and path).
    std::span<const std::string_view> split_by = {};
};

// The 30 commands of the web front end, in a fixed order.
std::span<const CommandSpec> command_table();
// The table entry of exactly `name` (case-sensitive, whole name), or null.
const CommandSpec* find_command(std::string_view name);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

// Reads the call's argument object (JSON text) in table order: one value per argument, null
// for an absent optional one. The first failing argument decides the error text. Members the
// command does not read are ignored; anything but an object counts as an empty object.
std::expected<std::vector<json::Value>, std::string> read_args(const CommandSpec& command, std::string_view args_json);

}  // namespace hv::app
