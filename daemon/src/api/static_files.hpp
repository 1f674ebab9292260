#pragma once
// The static web front end: files below one directory, never anything outside it.
//
// A request path is percent-decoded segment by segment; a segment that decodes to "..", or
// that holds a "/" or a NUL byte, names no file. Files are opened relative to the directory
// with the kernel refusing any resolution (symbolic links included) that leaves it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace hv::api {

class StaticFiles {
public:
    // Opens the directory; none when it does not exist or cannot be opened.
    static std::shared_ptr<StaticFiles> open(const std::filesystem::path& dir);
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    // Answers one request (GET and HEAD; 405 otherwise). File reads run on the request's pool.
    boost::asio::awaitable<Response> serve(Request& req) const;
    // The same, synchronously (the blocking part of `serve`).
    Response serve_blocking(std::string_view method, std::string_view path, std::string_view query,
                            std::optional<std::string_view> if_modified_since) const;

    // The relative file path for a request path, or none when it can name no file.
    // `dir_request` tells whether the path ends with "/".
    static std::optional<std::string> relative_path(std::string_view request_path, bool& dir_request);
    static std::string_view content_type_for(std::string_view file_name);

private:
    explicit StaticFiles(int dirfd) : dirfd_(dirfd) {}
    int dirfd_;
};

}  // namespace hv::api
