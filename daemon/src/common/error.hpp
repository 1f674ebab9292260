#pragma once
// Error values with a chain of context messages, outermost first, and Result<T>.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An operating-system error, rendered like "No such file or directory (os error 2)".
    static Error os(int errnum);
    // `what` followed by the operating-system error: "open /x: No such file ... (os error 2)".
    static Error os(int errnum, std::string_view what);

    // Adds an outer context message: "outer: inner".
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The whole chain joined with ": ".
    std::string to_string() const;
    // Only the outermost message.
    const std::string& message() const { return chain_.empty() ? empty_() : chain_.front(); }
    // Only the innermost message (the root cause).
    const std::string& root() const { return chain_.empty() ? empty_() : chain_.back(); }
    const std::vector<std::string>& chain() const { return chain_; }
    // errno of an operating-system error, 0 otherwise.
    int os_code() const { return os_code_; }

private:
    static const std::string& empty_();
    std::vector<std::string> chain_;
    int os_code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) r.error().context(std::move(outer));
    return r;
}

}  // namespace hv
