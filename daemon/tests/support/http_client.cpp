#include "support/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/slow_machine.hpp"

namespace hv::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (same_header_name(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return header_value(headers, name); }

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (same_header_name(k, name)) out.push_back(v);
    return out;
}

struct HttpClient::Impl {
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    // Runs the queued operation to completion.
    void run() {
        io.restart();
        io.run();
    }
};

HttpClient::HttpClient(std::uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)), port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { close(); }

bool HttpClient::connected() const { return impl_->stream.has_value() && impl_->stream->socket().is_open(); }

void HttpClient::close() {
    if (impl_->stream) {
        beast::error_code ec;
        impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        impl_->stream->socket().close(ec);
        impl_->stream.reset();
    }
    impl_->buffer.clear();
}

Result<> HttpClient::ensure_connected() {
    if (connected()) return {};
    close();
    impl_->stream.emplace(impl_->io);
    beast::error_code ec;
    auto addr = asio::ip::make_address(host_, ec);
    if (ec) return fail("bad host " + host_);
    impl_->stream->expires_after(timeout_);
    impl_->stream->async_connect(tcp::endpoint(addr, port_), [&](beast::error_code e) { ec = e; });
    impl_->run();
    if (ec) {
        close();
        return fail(Error(ec.message()).context("connect"));
    }
    ++connects_;
    beast::error_code ignored;
    impl_->stream->socket().set_option(tcp::no_delay(true), ignored);
    return {};
}

Result<> HttpClient::write_bytes(std::string_view bytes) {
    beast::error_code ec;
    impl_->stream->expires_after(timeout_);
    asio::async_write(*impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                      [&](beast::error_code e, std::size_t) { ec = e; });
    impl_->run();
    if (ec) return fail(Error(ec.message()).context("write"));
    return {};
}

Result<HttpResponse> HttpClient::read_response(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    parser.skip(head);
    beast::error_code ec;
    impl_->stream->expires_after(timeout_);
    http::async_read(*impl_->stream, impl_->buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    impl_->run();
    if (ec) {
        close();
        return fail(Error(ec.message()).context("read response"));
    }
    auto msg = parser.release();
    HttpResponse out;
    out.status = msg.result_int();
    for (const auto& f : msg)
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(msg.body());
    out.keep_alive = msg.keep_alive();
    if (!out.keep_alive) close();
    return out;
}

Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target, const Headers& headers,
                                         std::string_view body) {
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : headers) {
        if (same_header_name(k, "host")) has_host = true;
        if (same_header_name(k, "content-length") || same_header_name(k, "transfer-encoding")) has_length = true;
    }
    std::string text;
    text.reserve(256 + body.size());
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_host) text.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
    for (const auto& [k, v] : headers) text.append(k).append(": ").append(v).append("\r\n");
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n");
    text.append(body);

    // A kept connection may have been closed by the server meanwhile: retry once on a new one.
    bool reused = connected();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto r = ensure_connected(); !r) return fail(r.error());
        auto w = write_bytes(text);
        Result<HttpResponse> resp = w ? read_response(method == "HEAD") : Result<HttpResponse>(fail(w.error()));
        if (resp || !reused || attempt == 1) return resp;
        close();
        reused = false;
    }
    return fail("unreachable");
}

Result<HttpResponse> HttpClient::raw(std::string_view bytes, bool head) {
    if (auto r = ensure_connected(); !r) return fail(r.error());
    if (auto w = write_bytes(bytes); !w) return fail(w.error());
    return read_response(head);
}

bool HttpClient::wait_closed(std::chrono::milliseconds wait) {
    if (!ensure_connected()) return true;
    beast::error_code ec;
    char b[512];
    impl_->stream->expires_after(wait);
    bool closed = false;
    for (;;) {
        std::size_t n = 0;
        impl_->stream->async_read_some(asio::buffer(b), [&](beast::error_code e, std::size_t k) {
            ec = e;
            n = k;
        });
        impl_->run();
        if (ec == beast::error::timeout) break;
        if (ec) {
            closed = true;
            break;
        }
        (void)n;
    }
    close();
    return closed;
}

Result<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                  const Headers& headers, std::string_view body) {
    // Generous: the first request of a process may wait for a large pattern set to compile, and a
    // loaded machine takes far longer than a quiet one; a hang still ends the test.
    HttpClient c(port, "127.0.0.1", scaled(std::chrono::seconds(30)));
    return c.request(method, target, headers, body);
}

}  // namespace hv::test
