// verify_chain and recent_entry_count against the plain reading of every stored entry (decode,
// render the payload, hash) on logs changed behind the log's back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "store/store.hpp"
#include "support/temp.hpp"

using namespace hv;
using namespace hv::audit;

namespace {

// The walk verify_chain must agree with, over the stored records in key order.
ChainVerdict plain_walk(const store::Tree& tree) {
    std::string expected;
    uint64_t number = 0;
    auto cursor = tree.iter();
    for (;;) {
        auto next = cursor.next();
        if (!next) return {false, std::nullopt};
        if (!*next) return {true, std::nullopt};
        auto e = AuditEntry::from_json((*next)->value);
        if (!e) {
            // Named by its key, or the first number missing before it.
            const auto key = store::from_be64((*next)->key);
            return {false, key ? std::min(*key, number) : number};
        }
        if (e->seq != number) return {false, std::min(e->seq, number)};
        if (e->prev_hash != expected) return {false, e->seq};
        ++number;
        if (compute_hash(e->seq, time::format_offset(e->timestamp), entry_type_name(e->entry_type),
                         render_compact(e->payload), e->prev_hash) != e->hash)
            return {false, e->seq};
        expected = e->hash;
    }
}

uint64_t plain_count(const store::Tree& tree, uint64_t limit) {
    uint64_t n = 0;
    auto cursor = tree.iter(store::Range::all(), store::Order::Descending, limit);
    for (;;) {
        auto next = cursor.next();
        if (!next || !*next) return n;
        if (AuditEntry::from_json((*next)->value)) ++n;
    }
}

// A stored entry text with its hash computed over `hashed_payload` and `payload_text` stored.
std::string entry_text(uint64_t seq, std::string_view payload_text, std::string_view hashed_payload,
                       const std::string& prev, std::string* hash_out) {
    const std::string ts = "2025-06-15T12:00:0" + std::to_string(seq % 10) + "Z";
    const std::string hash =
        compute_hash(seq, "2025-06-15T12:00:0" + std::to_string(seq % 10) + "+00:00", "policy_change", hashed_payload, prev);
    if (hash_out) *hash_out = hash;
    return "{\"seq\":" + std::to_string(seq) + ",\"timestamp\":\"" + ts + "\",\"entry_type\":\"policy_change\",\"payload\":" +
           std::string(payload_text) + ",\"prev_hash\":\"" + prev + "\",\"hash\":\"" + hash + "\"}";
}

struct Case {
    const char* name;
    // Writes the log's records into the tree.
    std::function<void(const store::Tree&)> fill;
    ChainVerdict verdict;
    uint64_t count;  // readable entries among the newest 10,000
};

// A well-formed chain of `n` entries, then `edit` on the stored texts before they are written.
std::function<void(const store::Tree&)> chain(int n, std::function<void(std::vector<std::string>&)> edit = {}) {
    return [n, edit](const store::Tree& tree) {
        std::vector<std::string> texts;
        std::string prev;
        for (int i = 0; i < n; ++i) {
            const std::string payload = "{\"n\":" + std::to_string(i) + ",\"who\":\"caf\xc3\xa9\"}";
            std::string hash;
            texts.push_back(entry_text(static_cast<uint64_t>(i), payload, payload, prev, &hash));
            prev = hash;
        }
        if (edit) edit(texts);
        for (size_t i = 0; i < texts.size(); ++i)
            if (!texts[i].empty()) ASSERT_TRUE(tree.insert(store::be64(i), texts[i]));
    };
}

// A well-formed chain whose entries carry the given numbers, each linked to the one before.
std::function<void(const store::Tree&)> numbered(std::vector<uint64_t> seqs) {
    return [seqs](const store::Tree& tree) {
        std::string prev;
        for (uint64_t seq : seqs) {
            std::string hash;
            ASSERT_TRUE(tree.insert(store::be64(seq), entry_text(seq, "{}", "{}", prev, &hash)));
            prev = hash;
        }
    };
}

// One entry whose payload is stored as `stored` and hashed over `hashed`.
std::function<void(const store::Tree&)> single(std::string stored, std::string hashed) {
    return [stored, hashed](const store::Tree& tree) {
        ASSERT_TRUE(tree.insert(store::be64(0), entry_text(0, stored, hashed, "", nullptr)));
    };
}

void replace_in(std::string& s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << s;
    s.replace(at, from.size(), to);
}

TEST(ChainWalk, AgreesWithThePlainWalk) {
    const Case cases[] = {
        {"empty log", chain(0), {true, std::nullopt}, 0},
        {"intact", chain(5), {true, std::nullopt}, 5},
        {"altered payload", chain(5, [](auto& t) { replace_in(t[2], "\"n\":2", "\"n\":22"); }), {false, 2}, 5},
        {"broken link", chain(5, [](auto& t) { replace_in(t[3], "\"prev_hash\":\"", "\"prev_hash\":\"0"); }),
         {false, 3}, 5},
        {"undecodable row", chain(5, [](auto& t) { t[1] = "{\"seq\":1"; }), {false, 1}, 4},
        {"removed row", chain(5, [](auto& t) { t[2].clear(); }), {false, 2}, 4},
        {"removed first row", chain(5, [](auto& t) { t[0].clear(); }), {false, 0}, 4},
        {"removed row, the rest renumbered", chain(5, [](auto& t) {
             t[2].clear();
             replace_in(t[3], "\"seq\":3", "\"seq\":2");
         }), {false, 2}, 4},
        {"changed number", chain(5, [](auto& t) { replace_in(t[2], "\"seq\":2", "\"seq\":7"); }), {false, 2}, 5},
        {"gap between linked entries", numbered({0, 1, 3, 4}), {false, 2}, 4},
        {"first entry not 0", numbered({1, 2}), {false, 0}, 2},
        {"linked and numbered", numbered({0, 1, 2}), {true, std::nullopt}, 3},
        {"invalid UTF-8 in the payload", chain(3, [](auto& t) { replace_in(t[1], "caf\xc3\xa9", "caf\xc3"); }),
         {false, 1}, 2},
        // Payload texts that are not in their rendered form: hashed as they render, they verify.
        {"spaces, hashed as rendered", single("{ \"a\" : [1, 2] }", "{\"a\":[1,2]}"), {true, std::nullopt}, 1},
        {"spaces, hashed as stored", single("{ \"a\" : [1, 2] }", "{ \"a\" : [1, 2] }"), {false, 0}, 1},
        {"repeated member, hashed as read", single("{\"a\":1,\"a\":2}", "{\"a\":2}"), {true, std::nullopt}, 1},
        {"repeated member, hashed as stored", single("{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"), {false, 0}, 1},
        {"nested repeated member", single("{\"o\":{\"k\":1,\"k\":1}}", "{\"o\":{\"k\":1,\"k\":1}}"), {false, 0}, 1},
        {"same name at two levels", single("{\"k\":{\"k\":1}}", "{\"k\":{\"k\":1}}"), {true, std::nullopt}, 1},
        {"escaped letter", single("{\"a\":\"\\u0041\"}", "{\"a\":\"A\"}"), {true, std::nullopt}, 1},
        {"escaped letter, hashed as stored", single("{\"a\":\"\\u0041\"}", "{\"a\":\"\\u0041\"}"), {false, 0}, 1},
        {"float forms", single("{\"f\":1.50,\"g\":1e2}", "{\"f\":1.5,\"g\":100.0}"), {true, std::nullopt}, 1},
        {"float in rendered form", single("{\"f\":1.5,\"g\":-0.25}", "{\"f\":1.5,\"g\":-0.25}"), {true, std::nullopt}, 1},
        {"scalars", single("[null,true,false,-7,18446744073709551615,\"x\\n\"]",
                           "[null,true,false,-7,18446744073709551615,\"x\\n\"]"),
         {true, std::nullopt}, 1},
        {"control character escaped as \\u", single("\"\\u001f\"", "\"\\u001f\""), {true, std::nullopt}, 1},
        {"control character in upper-case hex", single("\"\\u001F\"", "\"\\u001F\""), {false, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir{"hv-chain-walk"};
        ChainVerdict plain;
        uint64_t count = 0;
        {
            auto db = store::Db::open(dir.path());
            ASSERT_TRUE(db);
            auto tree = db->default_tree();
            ASSERT_TRUE(tree);
            c.fill(*tree);
            plain = plain_walk(*tree);
            count = plain_count(*tree, 10000);
        }
        EXPECT_EQ(plain, c.verdict);
        EXPECT_EQ(count, c.count);
        auto log = AuditLog::open(dir.path());
        ASSERT_TRUE(log) << "a log whose newest records do not read opens all the same";
        EXPECT_EQ((*log)->verify_chain(), plain);
        EXPECT_EQ((*log)->recent_entry_count(10000), count);
        EXPECT_EQ((*log)->recent_entry_count(10000), (*log)->recent_entries(10000).size());
        EXPECT_EQ((*log)->recent_entry_count(2), (*log)->recent_entries(2).size());
    }
}

}  // namespace
