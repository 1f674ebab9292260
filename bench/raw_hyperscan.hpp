#pragma once
// The baseline the scanning benchmarks measure against: one Hyperscan block-mode database of the
// given expressions (prefilter mode, UTF-8), scanned with a match counter and nothing else.
#include <hs/hs.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::bench {

class RawHyperscan {
public:
    explicit RawHyperscan(const std::vector<std::string>& exprs) {
        std::vector<const char*> ptrs;
        std::vector<unsigned> flags, ids;
        for (std::size_t i = 0; i < exprs.size(); ++i) {
            ptrs.push_back(exprs[i].c_str());
            flags.push_back(HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_PREFILTER);
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_compile_error_t* err = nullptr;
        if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                             nullptr, &db_, &err) != HS_SUCCESS) {
            error_ = err ? err->message : "hs_compile_multi failed";
            if (err) hs_free_compile_error(err);
            db_ = nullptr;
            return;
        }
        if (hs_alloc_scratch(db_, &scratch_) != HS_SUCCESS) error_ = "hs_alloc_scratch failed";
    }
    ~RawHyperscan() {
        if (scratch_) hs_free_scratch(scratch_);
        if (db_) hs_free_database(db_);
    }
    RawHyperscan(const RawHyperscan&) = delete;
    RawHyperscan& operator=(const RawHyperscan&) = delete;

    // Empty when the database is ready.
    const std::string& error() const { return error_; }
    // Match ends reported over `text`.
    std::size_t count_matches(std::string_view text) const {
        std::size_t n = 0;
        hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch_, &on_match, &n);
        return n;
    }

private:
    static int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
        ++*static_cast<std::size_t*>(ctx);
        return 0;
    }

    hs_database_t* db_ = nullptr;
    hs_scratch_t* scratch_ = nullptr;
    std::string error_;
};

}  // namespace hv::bench
