#include "report.hpp"

#include <cstdio>

#include "view.hpp"

namespace hv::cli {
namespace {

// Messages carry daemon replies and names that agents chose: each line is shown as the layouts
// show daemon texts, so no control sequence reaches the terminal.
void append_indented(std::string& out, const std::string& text, size_t indent) {
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        out += shown(std::string_view(text).substr(start, nl == std::string::npos ? std::string_view::npos : nl - start));
        out += '\n';
        if (nl == std::string::npos) return;
        start = nl + 1;
        out.append(indent, ' ');
    }
}

}  // namespace

std::string error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: ";
    append_indented(out, chain.empty() ? std::string() : chain.front(), 0);
    if (chain.size() <= 1) return out;
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
        out += "    ";
        append_indented(out, chain[1], 4);
        return out;
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%5zu: ", i - 1);
        out += number;
        append_indented(out, chain[i], 7);
    }
    return out;
}

}  // namespace hv::cli
