#pragma once
// The skill pattern rules: one text matched against the built-in rule groups of every category.
#include <string_view>
#include <vector>

#include "scanner/patterns/models.hpp"

namespace hv::scanner::patterns {

struct ScanOptions {
    // Hyperscan picks the rows that may match before RE2 gives the spans; the findings are the
    // same either way (off: every row is searched, for tests and comparisons).
    bool prefilter = true;
};

// The findings of every category in their fixed order (each category's by group, then row,
// then position), unfiltered. `file` is only copied into the findings, except that a package
// file's path also turns on the supply-chain category's dependency rules. The first call
// compiles every table (the package-file group's on the first package file); the text's size is
// the caller's to bound. Never fails.
std::vector<PatternFinding> scan_file_patterns(std::string_view file, std::string_view content,
                                               ScanOptions options = {});

}  // namespace hv::scanner::patterns
