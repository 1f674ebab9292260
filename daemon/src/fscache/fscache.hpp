#pragma once
// Whole-file reads that tell the kernel afterwards that the file's cached pages are no longer
// needed, for scanners that read many files once. Blocking; no state. A size cap bounds what is
// read (never more than cap + 1 bytes, also from a file that grows or reports size 0). Errors are
// returned unchanged and nothing is logged.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::fscache {

// The error of read_to_string() for content that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// The error for a path that names a FIFO, a device or a socket (a directory gives EISDIR).
inline constexpr std::string_view kNotRegular = "not a regular file";

// The error for a file with more bytes than the caller's cap.
inline constexpr std::string_view kTooLarge = "file exceeds the size cap";
inline constexpr size_t kNoCap = static_cast<size_t>(-1);

// The whole file as text. Fails with the operating-system error of opening, checking or reading
// it, with kTooLarge when it holds more than `max_bytes`, or with kInvalidUtf8 (no partial text
// is kept).
Result<std::string> read_to_string(const std::filesystem::path& path, size_t max_bytes = kNoCap);

// The whole file as bytes. The bytes are held in a std::string: any byte value, NUL included,
// and not necessarily UTF-8, so that they pass straight to the digest, text and pattern helpers.
Result<std::string> read(const std::filesystem::path& path, size_t max_bytes = kNoCap);

// The same from a file the caller has opened for reading (it stays open), from its start
// whatever its offset: for readers that open a file without following links and check what
// they opened before reading it.
Result<std::string> read(int fd, size_t max_bytes = kNoCap);

namespace testing {
// Replaces the call that gives the page-cache advice (posix_fadvise by default); returns the
// previous one. For tests that count the advice or make it fail.
using AdviseFn = int (*)(int fd, off_t offset, off_t len, int advice);
AdviseFn set_advise(AdviseFn fn);
}  // namespace testing

}  // namespace hv::fscache
