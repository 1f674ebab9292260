// The supply-chain file scanner over real files: digest, the entropy thresholds and their 64-byte
// floor, secrets only in UTF-8 files, the 16 MiB cap tested before any read, the JSON forms, and
// the directory walk's selection, links, FIFOs and unreadable or deep trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "scanner/supply_chain.hpp"
#include "support/temp.hpp"

namespace hv::scanner::supply_chain_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string all_bytes(std::size_t times) {
    std::string s;
    for (std::size_t t = 0; t < times; ++t)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

ScanReport scan_ok(const fs::path& p) {
    auto r = supply_chain::scan_file(p);
    EXPECT_TRUE(r) << p;
    return r.value_or(ScanReport{});
}

std::vector<std::string> names_of(const std::vector<ScanReport>& reports, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(fs::path(r.path).lexically_relative(base).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SupplyChain, RiskLevelNames) {
    EXPECT_EQ(display_name(RiskLevel::Clean), "Clean");
    EXPECT_EQ(display_name(RiskLevel::Critical), "Critical");
    EXPECT_EQ(json::to_string(RiskLevel::Medium), "\"medium\"");
    EXPECT_LT(RiskLevel::Low, RiskLevel::High);
}

TEST(SupplyChain, EveryByteValueOnceIsLikelyObfuscated) {
    TempDir d;
    const auto p = d.write("x.js", all_bytes(1));
    const ScanReport r = scan_ok(p);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].kind, FindingKind::HighEntropy);
    EXPECT_EQ(r.findings[0].detail, "Entropy 8.00 >= 7.0 \u2014 likely obfuscated");
    EXPECT_EQ(r.findings[0].file, p.string());
    EXPECT_EQ(r.risk_level, RiskLevel::Medium);
    EXPECT_EQ(r.blake3_hex, digest::blake3_hex(all_bytes(1)));
    EXPECT_EQ(r.blake3_hex.size(), 64u);
}

TEST(SupplyChain, EntropyThresholdsAndTheSixtyFourByteFloor) {
    TempDir d;
    std::string random64(64, '\0');
    digest::random_bytes(random64.data(), random64.size());
    // 100 distinct values at equal counts: 6.64 bits; 90: 6.49.
    std::string s100;
    for (int t = 0; t < 4; ++t)
        for (int b = 0; b < 100; ++b) s100.push_back(static_cast<char>(b + 20));
    std::string s90;  // log2(90) = 6.49
    for (int t = 0; t < 4; ++t)
        for (int b = 0; b < 90; ++b) s90.push_back(static_cast<char>(b + 20));
    struct Case {
        std::string name, bytes;
        std::string detail;  // "" for none
        RiskLevel risk;
    } cases[] = {
        {"r64.bin", random64, "", RiskLevel::Clean},
        {"s100.bin", s100, "Entropy 6.64 >= 6.5 \u2014 suspicious", RiskLevel::Medium},
        {"s90.bin", s90, "", RiskLevel::Clean},
        {"empty.bin", "", "", RiskLevel::Clean},
    };
    for (const auto& c : cases) {
        const ScanReport r = scan_ok(d.write(c.name, c.bytes));
        if (c.detail.empty()) {
            EXPECT_TRUE(r.findings.empty()) << c.name;
        } else {
            ASSERT_EQ(r.findings.size(), 1u) << c.name;
            EXPECT_EQ(r.findings[0].detail, c.detail);
        }
        EXPECT_EQ(r.risk_level, c.risk) << c.name;
        EXPECT_EQ(r.blake3_hex, digest::blake3_hex(c.bytes)) << c.name;
    }
    // Two rounds of every byte value: the whole length is measured.
    EXPECT_NEAR(supply_chain::entropy(all_bytes(2)), 8.0, 1e-12);
}

TEST(SupplyChain, SecretsOnlyInUtf8AndBehindTheEntropyFinding) {
    TempDir d;
    const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string masked = "ghp_" + std::string(32, '*') + "6789";
    const ScanReport plain = scan_ok(d.write("cfg.json", "{\n\"a\": 1,\n\"t\": \"" + token + "\"\n}\n"));
    ASSERT_EQ(plain.findings.size(), 1u);
    EXPECT_EQ(plain.findings[0].kind, FindingKind::SecretDetected);
    EXPECT_EQ(plain.findings[0].detail, "GitHub Token at line 3 (" + masked + ")");
    EXPECT_EQ(plain.risk_level, RiskLevel::High);

    // Valid UTF-8 of high entropy with a secret: entropy first, then the secret.
    std::string noisy;  // printable ASCII twice, then characters U+0080 to U+07FF in steps of 7
    for (int t = 0; t < 2; ++t)
        for (int b = 0x21; b < 0x7F; ++b) noisy.push_back(static_cast<char>(b));
    for (int cp = 0x80; cp < 0x800; cp += 7) {
        noisy.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        noisy.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    const ScanReport both = scan_ok(d.write("both.js", noisy + "\n" + token + "\n"));
    ASSERT_EQ(both.findings.size(), 2u);
    EXPECT_EQ(both.findings[0].kind, FindingKind::HighEntropy);
    EXPECT_EQ(both.findings[1].detail, "GitHub Token at line 2 (" + masked + ")");
    EXPECT_EQ(both.risk_level, RiskLevel::High);

    // Not UTF-8: the credential is not looked for.
    const ScanReport binary = scan_ok(d.write("bin.env", "\xff\xfe\n" + token + "\n"));
    EXPECT_TRUE(binary.findings.empty());
    EXPECT_EQ(binary.risk_level, RiskLevel::Clean);
}

TEST(SupplyChain, FileOverTheCapIsNotReadAndGivesALowEmptyReport) {
    TempDir d;
    const fs::path big = d / "big.js";
    {
        std::ofstream(big).put('x');
    }
    fs::resize_file(big, 17u * 1024 * 1024);
    ::chmod(big.c_str(), 0);  // an open would fail: the report shows it was never opened
    log::Capture cap(true);
    log::set_filter("debug");
    auto r = supply_chain::scan_file(big);
    log::set_filter("info");
    ::chmod(big.c_str(), 0644);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blake3_hex, "");
    EXPECT_TRUE(r->findings.empty());
    EXPECT_EQ(r->risk_level, RiskLevel::Low);
    const auto lines = cap.find("Supply-chain scan skipped: file exceeds 16 MiB cap");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    ASSERT_NE(lines[0].field("size"), nullptr);
    EXPECT_EQ(*lines[0].field("size"), "17825792");
    ASSERT_NE(lines[0].field("path"), nullptr);
    EXPECT_EQ(*lines[0].field("path"), big.string());

    // Exactly at the cap: scanned.
    fs::resize_file(big, 16u * 1024 * 1024);
    const ScanReport at = scan_ok(big);
    EXPECT_EQ(at.blake3_hex.size(), 64u);
}

TEST(SupplyChain, MissingFileFailsWithTheSystemError) {
    TempDir d;
    auto r = supply_chain::scan_file(d / "none.js");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(supply_chain::scan_directory(d / "none").empty());
    EXPECT_TRUE(supply_chain::scan_directory(d.path()).empty());
}

TEST(SupplyChain, JsonWrittenInMemberOrder) {
    ScanReport r{"/a/\xff.js", "", {{FindingKind::HighEntropy, "d", "/a/f"}}, RiskLevel::High,
                 time::from_unix_seconds(1700000000)};
    EXPECT_EQ(json::to_string(r),
              "{\"path\":\"/a/\xff.js\",\"blake3_hex\":\"\",\"findings\":[{\"kind\":\"high_entropy\",\"detail\":\"d\","
              "\"file\":\"/a/f\"}],\"risk_level\":\"high\",\"scanned_at\":\"2023-11-14T22:13:20Z\"}");
    const json::Value v = json::to_value(ScanReport{"p", "h", {}, RiskLevel::Low, time::from_unix_seconds(0)});
    EXPECT_EQ(json::dump(v), "{\"path\":\"p\",\"blake3_hex\":\"h\",\"findings\":[],\"risk_level\":\"low\","
                             "\"scanned_at\":\"1970-01-01T00:00:00Z\"}");
    // A path that is not UTF-8 is reported with U+FFFD.
    TempDir d;
    const ScanReport bad = scan_ok(d.write("n\xff.py", "x"));
    EXPECT_EQ(bad.path, (d.path() / "n").string() + "\xEF\xBF\xBD.py");
}

TEST(SupplyChain, TreeSelection) {
    TempDir d;
    const fs::path a = d / "a";
    for (const char* f : {".github/workflows/ci.yml", "node_modules/x/index.js", "lib/vendor/y.py", ".envrc",
                          "pyproject.toml", "setup.py", "README.md", "Makefile", ".env", ".env.local", ".en",
                          "x.JS", ".gitignore", ".json", "deep/1/2/3/4/5/6/7/8/9/z.sh", "c.yaml"})
        test::write_file(a / f, "k = 1\n");
    EXPECT_EQ(names_of(supply_chain::scan_directory(a), a),
              (std::vector<std::string>{".env", ".env.local", ".envrc", "c.yaml", "deep/1/2/3/4/5/6/7/8/9/z.sh",
                                        "pyproject.toml", "setup.py"}));
    // A relative root beginning with vendor/ has no slash before the word.
    EXPECT_TRUE(supply_chain::is_eligible("vendor/x.py", "x.py"));
    EXPECT_FALSE(supply_chain::is_eligible("a/vendor/x.py", "x.py"));
    // A file root gives itself.
    EXPECT_EQ(supply_chain::scan_directory(a / "setup.py").size(), 1u);
}

TEST(SupplyChain, LinksFifosUnreadableAndDeepTrees) {
    TempDir d;
    const fs::path t = d / "t";
    test::write_file(t / "real.js", "a");
    test::write_file(d / "outside" / "o.js", "b");
    fs::create_symlink(d / "outside", t / "dirlink");        // not followed
    fs::create_symlink(t / "real.js", t / "filelink.js");    // not taken
    fs::create_symlink(t, t / "loop");                       // no loop
    ASSERT_EQ(::mkfifo((t / "pipe.js").c_str(), 0600), 0);   // not a regular file: never opened
    test::write_file(t / "closed" / "c.js", "c");
    ::chmod((t / "closed").c_str(), 0);
    std::string deep = "d";
    for (int i = 0; i < 30; ++i) deep += "/l";
    test::write_file(t / deep / "leaf.py", "x");

    auto got = names_of(supply_chain::scan_directory(t), t);
    ::chmod((t / "closed").c_str(), 0755);
    std::vector<std::string> want = {deep + "/leaf.py", "real.js"};
    if (::geteuid() == 0) want.insert(want.begin(), "closed/c.js");  // root reads it anyway
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A linked root is followed.
    fs::create_symlink(t, d / "rootlink");
    EXPECT_EQ(supply_chain::scan_directory(d / "rootlink").size(), want.size());
}

}  // namespace
}  // namespace hv::scanner::supply_chain_test
