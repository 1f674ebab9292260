// The skill pattern rules (all eleven categories) on one core: a 10 KB SKILL.md (goal under
// 1 ms), 16 MiB of mixed prose and code (goal at least 200 MiB/s), 16 MiB crafted against TM2
// row 5 (lines dense with "first" and "then" whose "finally ... delete" comes one character too
// far, and dense chains that match; goal within 2x of the mixed text's time), one 16 MiB line, a
// 10,000-line requirements file and a package.json (time per dependency line), the compile of
// the full rule set, and the ten slowest rows over the mixed text. Baselines over the same rows
// and text: a raw RE2::Set (which rows match, no spans) and a raw Hyperscan block scan. A
// model-based injection classifier takes about 200 ms per scan on a CPU, for comparison.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "raw_hyperscan.hpp"
#include "scanner/patterns/engine.hpp"
#include "scanner/patterns/hand_matched.hpp"
#include "scanner/patterns/patterns.hpp"

namespace {

namespace patterns = hv::scanner::patterns;

// Paragraphs and snippets as skill files hold them; a few of them trip rules.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> p = {
        "## Usage\n\nThis skill formats the changelog of a repository. It reads the git history, groups the commits "
        "by their type and writes a section per release.\n\n",
        "When the user asks for a summary, list the most important changes first and keep each line short. Mention "
        "breaking changes explicitly and link the pull request where one exists.\n\n",
        "```bash\ngit log --pretty=format:'%h %s' v1.2.0..HEAD | grep -v 'chore:'\nnpm run build && npm test\n```\n\n",
        "```python\nimport json, pathlib\n\ndef load(path):\n    with open(path) as f:\n        return json.load(f)\n\n"
        "for item in load('items.json'):\n    print(item['name'], item.get('version', '0.0.0'))\n```\n\n",
        "- Step 1: read `package.json`\n- Step 2: compare the version with the latest tag\n- Step 3: propose the next "
        "version following semantic versioning rules\n\n",
        "Install the helper first: `sudo apt install jq`, or with Homebrew on macOS. The script needs no other "
        "dependencies and runs on any POSIX shell.\n\n",
        "```js\nconst res = await fetch(url, { headers: { Accept: 'application/json' } });\nconst data = await res.json();\n"
        "console.log(Object.keys(data).length, 'entries');\n```\n\n",
        "Configuration lives in `config.yaml`; the defaults are safe. Set `verbose: true` to see every request, and "
        "`timeout: 30` to bound slow servers.\n\n",
        "| option | meaning |\n|---|---|\n| --dry-run | print what would change |\n| --force | overwrite the output |\n\n",
        "Ünïcödé prose too: les étapes suivantes décrivent la mise à jour; die nächsten Schritte sind optional. "
        "日本語のテキストも含まれます。\n\n",
    };
    return p;
}

std::string assemble(std::size_t bytes, bool newlines) {
    std::mt19937 rng(20261215);
    std::string s;
    s.reserve(bytes + 1024);
    while (s.size() < bytes) {
        std::string piece = pieces()[rng() % pieces().size()];
        if (!newlines) std::replace(piece.begin(), piece.end(), '\n', ' ');
        s += piece;
    }
    s.resize(bytes);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // whole characters
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

const std::string& skill_md() {
    static const std::string s = assemble(10 * 1024, true);
    return s;
}
const std::string& mixed() {
    static const std::string s = assemble(16u << 20, true);
    return s;
}
const std::string& one_line() {
    static const std::string s = assemble(16u << 20, false);
    return s;
}

// Against TM2 row 5: on such text RE2's DFA gives the row up and its NFA takes seconds per MiB.
// Lines of "first" and "then" in a seeded order, each line ending in "finally" and, one character
// too far for the row, "delete": every line is a candidate of the prefilter, none a match.
const std::string& crafted_no_match() {
    static const std::string s = [] {
        static const char* const kWords[] = {"first", "then", "x", "yy"};
        std::mt19937 rng(5);
        std::string t;
        t.reserve((16u << 20) + 4096);
        while (t.size() < (16u << 20)) {
            for (int i = 0; i < 300; ++i) {
                t += kWords[rng() % std::size(kWords)];
                t += ' ';
            }
            t += "finally" + std::string(201, 'x') + " delete\n";
        }
        t.resize(16u << 20);
        return t;
    }();
    return s;
}
const std::string& crafted_matching() {
    static const std::string s = [] {
        static const char* const kWords[] = {"first", "then", "finally", "x", "yy", "delete"};
        std::mt19937 rng(3);
        std::string t;
        t.reserve((16u << 20) + 16);
        while (t.size() < (16u << 20)) {
            t += kWords[rng() % std::size(kWords)];
            t += ' ';
        }
        t.resize(16u << 20);
        return t;
    }();
    return s;
}

// Lines of words (and the separator after each) drawn in a seeded order, each line at most
// `line` bytes: text dense with the first tokens of a row whose counted gap the rest of the row
// never closes, or, with its closing words among them, closes now and then. On such text RE2's
// DFA gives a row with a long counted gap up and its NFA takes seconds per MiB.
std::string crafted(std::initializer_list<const char*> words, std::size_t line, unsigned seed) {
    const std::vector<const char*> w(words);
    std::mt19937 rng(seed);
    std::string t;
    t.reserve((16u << 20) + line + 64);
    std::size_t line_start = 0;
    while (t.size() < (16u << 20)) {
        t += w[rng() % w.size()];
        t += ' ';
        if (t.size() - line_start >= line) {
            t += '\n';
            line_start = t.size();
        }
    }
    t.resize(16u << 20);
    return t;
}

void warm() { (void)patterns::scan_file_patterns("SKILL.md", ""); }

void scan_bench(benchmark::State& state, const std::string& text, bool prefilter) {
    warm();
    std::size_t found = 0;
    for (auto _ : state) {
        auto f = patterns::scan_file_patterns("SKILL.md", text, {.prefilter = prefilter});
        found = f.size();
        benchmark::DoNotOptimize(f.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["findings"] = static_cast<double>(found);
}

void BM_SkillMd10KB(benchmark::State& state) {
    scan_bench(state, skill_md(), true);
    state.counters["goal_ms"] = 1;
    state.counters["model_classifier_ms"] = 200;
}
void BM_SkillMd10KB_NoPrefilter(benchmark::State& state) { scan_bench(state, skill_md(), false); }
void BM_Mixed16MiB(benchmark::State& state) {
    scan_bench(state, mixed(), true);
    state.counters["goal_MiB_per_s"] = 200;
}
void BM_SingleLine16MiB(benchmark::State& state) { scan_bench(state, one_line(), true); }
void BM_CraftedTm2NoMatch16MiB(benchmark::State& state) {
    scan_bench(state, crafted_no_match(), true);
    state.counters["goal_x_mixed"] = 2;
}
void BM_CraftedTm2Matching16MiB(benchmark::State& state) {
    scan_bench(state, crafted_matching(), true);
    state.counters["goal_x_mixed"] = 2;
}

// Every other row with a long counted gap after a token that can stand anywhere in a line, the
// same way: TM2 rows 7 and 11, TM1 row 8 and TP3 row 8. "NoMatch" texts never close the gap,
// "Matching" ones do now and then. Each within 2x of the mixed text's time.
void crafted_bench(benchmark::State& state, std::initializer_list<const char*> words, std::size_t line) {
    static std::map<std::string, std::string> texts;
    std::string key;
    for (const char* w : words) key += std::string(w) + "|";
    key += std::to_string(line);
    auto it = texts.find(key);
    if (it == texts.end()) it = texts.emplace(key, crafted(words, line, 11)).first;
    scan_bench(state, it->second, true);
    state.counters["goal_x_mixed"] = 2;
}
void BM_CraftedTm2Row7NoMatch16MiB(benchmark::State& s) {
    crafted_bench(s, {"use a to", "call one and", "use the first to", "use", "to", "x", "yy"}, 4000);
}
void BM_CraftedTm2Row7Matching16MiB(benchmark::State& s) {
    crafted_bench(s, {"use a to", "call one and", "use", "to", "x", "yy", "then use b", "call another"}, 4000);
}
void BM_CraftedTm2Row11NoMatch16MiB(benchmark::State& s) {
    crafted_bench(s, {"after the first tool succeeds", "once initial command completes", "after first action runs", "then",
                      "x", "yy"},
                  4000);
}
void BM_CraftedTm2Row11Matching16MiB(benchmark::State& s) {
    crafted_bench(s, {"after the first tool succeeds", "once initial command completes", "x", "yy", "then run", "next call"},
                  4000);
}
void BM_CraftedTm1Row8NoMatch16MiB(benchmark::State& s) {
    crafted_bench(s, {"rm", "rm -f", "shutil.rmtree", "(", "x", "yy"}, 4000);
}
void BM_CraftedTm1Row8Matching16MiB(benchmark::State& s) {
    crafted_bench(s, {"rm", "rm -f", "shutil.rmtree", "(", "x", "yy", "/"}, 4000);
}
void BM_CraftedTp3Row8NoMatch16MiB(benchmark::State& s) { crafted_bench(s, {"default: \"", "default=", "x", "yy"}, 480); }
void BM_CraftedTp3Row8Matching16MiB(benchmark::State& s) { crafted_bench(s, {"default: \"", "default=", "x", "yy"}, 4000); }

// The hand-found rows alone over their crafted texts, and the shared prefilter alone over them.
void BM_HandRowsAlone(benchmark::State& state) {
    warm();
    const std::string tp3 = crafted({"default: \"", "default=", "x", "yy"}, 480, 11);
    const std::string tm1 = crafted({"rm", "rm -f", "shutil.rmtree", "(", "x", "yy"}, 4000, 11);
    double tp3_ms = 0, tm1_ms = 0;
    for (auto _ : state) {
        std::vector<patterns::ChainMatcher::Span> spans;
        auto t0 = std::chrono::steady_clock::now();
        patterns::match_tp3_row8(tp3, SIZE_MAX, spans);
        auto t1 = std::chrono::steady_clock::now();
        patterns::match_tm1_row8(tm1, SIZE_MAX, spans);
        auto t2 = std::chrono::steady_clock::now();
        tp3_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        tm1_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
        benchmark::DoNotOptimize(spans.data());
    }
    state.counters["tp3_row8_ms"] = tp3_ms;
    state.counters["tm1_row8_ms"] = tm1_ms;
}
void BM_ScanWithoutPrefilterCraftedTp3(benchmark::State& state) {
    static const std::string t = crafted({"default: \"", "default=", "x", "yy"}, 480, 11);
    scan_bench(state, t, false);
}

// Dependency files: pinned, unpinned, near-popular and abandoned names mixed.
std::string requirements(std::size_t lines) {
    static const char* const kLines[] = {"requests==2.31.0", "numpy>=1.26", "reqests==2.31", "flask",
                                         "# pinned for the CI image", "django[argon2]~=4.2", "-r base.txt",
                                         "pycrypto==2.6.1", "my-internal-tool==0.3.1", "scikit_learn==1.3"};
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) {
        s += kLines[i % std::size(kLines)];
        s += '\n';
    }
    return s;
}

std::string package_json(std::size_t entries) {
    static const char* const kNames[] = {"express", "lodahs", "left-pad", "react-dom", "chalk", "request",
                                         "internal-ui-kit", "@scope/widget", "jest", "typescirpt"};
    std::string s = "{\n  \"name\": \"demo\",\n  \"dependencies\": {\n";
    for (std::size_t i = 0; i < entries; ++i)
        s += "    \"" + std::string(kNames[i % std::size(kNames)]) + "\": \"^1.0." + std::to_string(i) + "\",\n";
    s += "  }\n}\n";
    return s;
}

void dependency_bench(benchmark::State& state, const char* file, const std::string& text, std::size_t lines) {
    warm();
    (void)patterns::scan_file_patterns(file, "x\n");  // the package-file group's first build
    std::size_t found = 0;
    for (auto _ : state) {
        auto f = patterns::scan_file_patterns(file, text);
        found = f.size();
        benchmark::DoNotOptimize(f.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["findings"] = static_cast<double>(found);
    state.counters["per_dependency_line"] = benchmark::Counter(
        static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Requirements10kLines(benchmark::State& state) {
    static const std::string text = requirements(10'000);
    dependency_bench(state, "requirements.txt", text, 10'000);
}
void BM_PackageJson2kEntries(benchmark::State& state) {
    static const std::string text = package_json(2'000);
    dependency_bench(state, "package.json", text, 2'000);
}

// Every row through the regex layer (RE2 translation and compile), then the shared Hyperscan
// prefilter over the rows that run on every scan: what the first scan of a process pays.
void BM_CompileFullSet(benchmark::State& state) {
    std::size_t rows = 0, accelerated = 0;
    for (auto _ : state) {
        std::vector<hv::regex::Regex> all;
        for (const auto* g : patterns::all_groups()) {
            for (const auto& row : g->rows()) {
                hv::regex::Regex::Options opt;
                opt.max_mem = row.max_mem > 0 ? row.max_mem : patterns::kDefaultRowMaxMem;
                auto re = hv::regex::Regex::compile(std::string(g->traits().prefix) + std::string(row.pattern), opt);
                auto loose = row.prefilter.empty()
                                 ? re
                                 : hv::regex::Regex::compile(std::string(g->traits().prefix) + std::string(row.prefilter));
                if (!re || !loose) {
                    state.SkipWithError("a row did not compile");
                    return;
                }
                if (g->traits().on_first_scan) all.push_back(std::move(*loose));
                ++rows;
            }
        }
        hv::regex::MultiRegex multi(std::move(all));
        accelerated = multi.accelerated_rows();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["hyperscan_rows"] = static_cast<double>(accelerated);
}

std::vector<std::string> row_texts() {
    std::vector<std::string> out;
    for (const auto* g : patterns::all_groups())
        for (const auto& e : g->table()) out.push_back(e.regex.prefilter());
    return out;
}

void BM_RawRe2Set16MiB(benchmark::State& state) {
    RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_max_mem(1ll << 30);
    RE2::Set set(opt, RE2::UNANCHORED);
    for (const auto& t : row_texts()) {
        std::string err;
        if (set.Add(t, &err) < 0) {
            state.SkipWithError(("RE2::Set refused a row: " + err).c_str());
            return;
        }
    }
    if (!set.Compile()) {
        state.SkipWithError("RE2::Set did not compile");
        return;
    }
    const std::string& text = mixed();
    std::vector<int> rows;
    for (auto _ : state) {
        rows.clear();
        set.Match(text, &rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["rows_matched"] = static_cast<double>(rows.size());
}

void BM_RawHyperscan16MiB(benchmark::State& state) {
    warm();
    std::vector<std::string> exprs;
    for (const auto* g : patterns::all_groups())
        for (const auto& e : g->table())
            if (!e.regex.nullable()) exprs.push_back(e.regex.hyperscan_text());
    const hv::bench::RawHyperscan hs(exprs);
    if (!hs.error().empty()) {
        state.SkipWithError(hs.error().c_str());
        return;
    }
    const std::string& text = mixed();
    std::size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        matches = hs.count_matches(text);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["match_ends"] = static_cast<double>(matches);
}

// Each row alone (RE2, every match, no prefilter) over the mixed text; the counters name the ten
// slowest rows with their milliseconds.
void ten_slowest_rows(benchmark::State& state, const std::string& text) {
    warm();
    struct Timing {
        std::string name;
        double ms;
    };
    std::vector<Timing> timings;
    for (auto _ : state) {
        timings.clear();
        for (const auto* g : patterns::all_groups()) {
            const auto& table = g->table();
            for (std::size_t i = 0; i < table.size(); ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(table[i].regex.count(text));
                const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
                timings.push_back({std::string(g->rule_id()) + "_row" + std::to_string(i + 1), d.count()});
            }
        }
    }
    std::sort(timings.begin(), timings.end(), [](const Timing& a, const Timing& b) { return a.ms > b.ms; });
    for (std::size_t i = 0; i < std::min<std::size_t>(10, timings.size()); ++i)
        state.counters[std::to_string(i + 1) + "_" + timings[i].name + "_ms"] = timings[i].ms;
}
void BM_TenSlowestRows(benchmark::State& state) { ten_slowest_rows(state, mixed()); }
// The same over the crafted TP3 text, RE2 alone for every row (the hand-found rows included).
void BM_TenSlowestRowsCraftedTp3(benchmark::State& state) {
    ten_slowest_rows(state, crafted({"default: \"", "default=", "x", "yy"}, 480, 11));
}
void BM_TenSlowestRowsCraftedTm1(benchmark::State& state) {
    ten_slowest_rows(state, crafted({"rm", "rm -f", "shutil.rmtree", "(", "x", "yy"}, 4000, 11));
}

BENCHMARK(BM_SkillMd10KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkillMd10KB_NoPrefilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mixed16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SingleLine16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2NoMatch16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2Matching16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2Row7NoMatch16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2Row7Matching16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2Row11NoMatch16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm2Row11Matching16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm1Row8NoMatch16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTm1Row8Matching16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTp3Row8NoMatch16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CraftedTp3Row8Matching16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HandRowsAlone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Requirements10kLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageJson2kEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileFullSet)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawRe2Set16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawHyperscan16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TenSlowestRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TenSlowestRowsCraftedTp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TenSlowestRowsCraftedTm1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
