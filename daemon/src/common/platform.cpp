#include "common/platform.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/utf8.hpp"

namespace hv::platform {

std::string hostname() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return kUnknownHost;
    buf[sizeof buf - 1] = '\0';
    return utf8::sanitize(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

}  // namespace hv::platform
