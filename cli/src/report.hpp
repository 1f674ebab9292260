#pragma once
// The text `hv` writes on standard error when a command fails.
#include <string>

#include "common/error.hpp"

namespace hv::cli {

// "Error: {outer}\n", then, when the error has causes, a blank line, "Caused by:" and the causes:
// one cause indented by four spaces, several numbered from 0 (right-aligned in five columns).
// Further lines of a cause line up with its first line. Control characters other than the line
// feed are written as \u{hex} and bytes that are not UTF-8 replaced, as the layouts show texts.
std::string error_report(const Error& error);

}  // namespace hv::cli
