#include "common/error.hpp"

#include <cstring>

namespace hv {

Error Error::os(int errnum) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    Error e(std::string(text) + " (os error " + std::to_string(errnum) + ")");
    e.os_code_ = errnum;
    return e;
}

Error Error::os(int errnum, std::string_view what) {
    Error e = os(errnum);
    e.context(std::string(what));
    return e;
}

std::string Error::to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

const std::string& Error::empty_() {
    static const std::string e;
    return e;
}

}  // namespace hv
