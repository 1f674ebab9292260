#pragma once
// Files compiled into the program (see app/cmake/embed.cmake): tables end with an empty path.
#include <span>
#include <string_view>

namespace hv::app::embedded {

struct File {
    std::string_view path;
    std::span<const unsigned char> bytes;
};

// The entry of `path` in a table, or null.
inline const File* find(const File* table, std::string_view path) {
    for (; !table->path.empty(); ++table)
        if (table->path == path) return table;
    return nullptr;
}

// The MIME type of a bundle file by its extension.
std::string_view mime_for(std::string_view path);

}  // namespace hv::app::embedded
