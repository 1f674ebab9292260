#include "api/routes/streams.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "api/routes/item_stream.hpp"
#include "api/routes/support.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "session/store.hpp"
#include "session/views.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kChangedWhileRead = "stored records changed while the reply was sent";

// The keys of the session events that `keep` accepts, in cursor order, then sorted for lookup.
Result<std::vector<std::string>> event_keys(const session::SessionStore& store, const std::string& id, bool newest_first,
                                            bool (*keep)(const SecurityEvent&)) {
    std::vector<std::string> keys;
    auto cursor = store.event_cursor(id, newest_first);
    for (;;) {
        auto item = cursor.next();
        if (!item) return fail(std::move(item.error()));
        if (!*item) break;
        if (keep(item->value().event)) keys.push_back(std::move(item->value().key));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Items from the events whose keys the first pass noted; `render` appends one event.
ItemStream::Item noted_events(std::shared_ptr<session::SessionStore> store, const std::string& id, bool newest_first,
                              std::vector<std::string> keys, void (*render)(std::string&, const SecurityEvent&)) {
    struct State {
        std::shared_ptr<session::SessionStore> store;
        session::EventCursor cursor;
        std::vector<std::string> keys;
        size_t sent = 0;
        Separator sep;
    };
    auto cursor = store->event_cursor(id, newest_first);
    auto st = std::make_shared<State>(State{std::move(store), std::move(cursor), std::move(keys)});
    return [st, render](std::string& out) -> Result<bool> {
        if (st->keys.empty()) return false;
        for (;;) {
            auto item = st->cursor.next();
            if (!item) return fail(std::move(item.error()));
            if (!*item) {
                if (st->sent != st->keys.size()) return fail(std::string(kChangedWhileRead));
                return false;
            }
            if (!std::binary_search(st->keys.begin(), st->keys.end(), item->value().key)) continue;  // stored later
            st->sep(out);
            render(out, item->value().event);
            ++st->sent;
            return true;
        }
    };
}

bool any_event(const SecurityEvent&) { return true; }

void event_json(std::string& out, const SecurityEvent& e) { e.append_json(out); }

void replay_json(std::string& out, const SecurityEvent& e) { out += json::dump(session::llm_replay_entry(e)); }

std::string count_head(const std::string& id, size_t count) {
    std::string head = "{\"session_id\":";
    json::Writer w(head);
    w.string(id);
    head += ",\"count\":" + std::to_string(count) + ",\"events\":[";
    return head;
}

// Ids of the sessions `keep` accepts, newest start first (equal starts: ascending id).
std::vector<std::string> session_ids(const session::SessionStore& store, bool (*keep)(const session::Session&)) {
    std::vector<std::pair<time::Timestamp, std::string>> found;
    store.for_each([&](session::Session&& s) {
        if (keep(s)) found.emplace_back(s.start_time, std::move(s.id));
    });
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (auto& f : found) ids.push_back(std::move(f.second));
    return ids;
}

// Items from the noted sessions as each reads now; `render` appends a session's part (or
// nothing) and answers whether it appended.
ItemStream::Item noted_sessions(std::shared_ptr<session::SessionStore> store, std::vector<std::string> ids,
                                bool (*render)(std::string&, const session::Session&, bool first)) {
    struct State {
        std::shared_ptr<session::SessionStore> store;
        std::vector<std::string> ids;
        size_t pos = 0;
        bool first = true;
    };
    auto st = std::make_shared<State>(State{std::move(store), std::move(ids)});
    return [st, render](std::string& out) -> Result<bool> {
        while (st->pos < st->ids.size()) {
            auto s = st->store->get(st->ids[st->pos++]);
            if (!s) continue;
            if (render(out, *s, st->first)) {
                st->first = false;
                return true;
            }
        }
        return false;
    };
}

}  // namespace

Result<StreamedReply> session_events_reply(std::shared_ptr<session::SessionStore> store, std::string id) {
    auto keys = event_keys(*store, id, true, &any_event);
    if (!keys) return fail(std::move(keys.error()));
    std::string head = count_head(id, keys->size());
    return json_stream(std::move(head), noted_events(std::move(store), id, true, std::move(*keys), &event_json), "]}");
}

Result<StreamedReply> llm_replay_reply(std::shared_ptr<session::SessionStore> store, std::string id) {
    auto keys = event_keys(*store, id, false, &session::is_llm_event);
    if (!keys) return fail(std::move(keys.error()));
    std::string head = count_head(id, keys->size());
    return json_stream(std::move(head), noted_events(std::move(store), id, false, std::move(*keys), &replay_json), "]}");
}

Result<StreamedReply> sessions_reply(std::shared_ptr<session::SessionStore> store) {
    auto ids = session_ids(*store, [](const session::Session&) { return true; });
    auto render = [](std::string& out, const session::Session& s, bool first) {
        if (!first) out += ',';
        s.append_json(out);
        return true;
    };
    return json_stream("[", noted_sessions(std::move(store), std::move(ids), render), "]");
}

Result<StreamedReply> escalations_reply(std::shared_ptr<session::SessionStore> store) {
    auto ids = session_ids(*store, &session::has_open_escalation);
    // The escalation list is written as json_response writes a DOM value.
    auto render = [](std::string& out, const session::Session& s, bool first) {
        json::Value entries = session::session_escalation_entries(s);
        if (entries.empty()) return false;
        for (const auto& e : entries) {
            if (!first) out += ',';
            first = false;
            out += e.dump(-1, ' ', false, json::Value::error_handler_t::replace);
        }
        return true;
    };
    return json_stream("[", noted_sessions(std::move(store), std::move(ids), render), "]");
}

StreamedReply audit_list_reply(std::shared_ptr<audit::AuditLog> log, uint64_t limit) {
    if (!log) return {raw_json(200, "[]"), nullptr};
    struct State {
        std::shared_ptr<audit::AuditLog> log;
        audit::RecordCursor cursor;
        Separator sep;
    };
    auto cursor = log->records(limit);
    auto st = std::make_shared<State>(State{std::move(log), std::move(cursor)});
    auto item = [st](std::string& out) -> Result<bool> {
        for (;;) {
            auto rec = st->cursor.next();
            if (!rec) return fail(std::move(rec.error()));
            if (!*rec) return false;
            if (!(*rec)->entry) continue;
            st->sep(out);
            out += (*rec)->entry->to_json();
            return true;
        }
    };
    return json_stream("[", std::move(item), "]");
}

Result<StreamedReply> audit_export_reply(std::shared_ptr<audit::AuditLog> log, uint64_t limit) {
    const uint64_t records = audit::export_record_limit(limit);
    // First pass: where the export starts and how many readable entries it holds.
    std::optional<uint64_t> newest;
    uint64_t count = 0;
    {
        auto cursor = log->records(records);
        for (;;) {
            auto rec = cursor.next();
            if (!rec) return fail(std::move(rec.error()));
            if (!*rec) break;
            if (!newest) newest = (*rec)->seq;
            if ((*rec)->entry) ++count;
        }
    }
    audit::ChainVerdict verdict = log->verify_chain();
    std::string head = audit::export_head(log->now(), verdict.valid, count);

    struct State {
        std::shared_ptr<audit::AuditLog> log;
        std::optional<audit::RecordCursor> cursor;
        uint64_t count;
        uint64_t sent = 0;
        Separator sep;
    };
    auto st = std::make_shared<State>(State{log, std::nullopt, count});
    if (newest) st->cursor.emplace(log->records(records, newest));
    auto item = [st](std::string& out) -> Result<bool> {
        if (!st->cursor) return false;
        for (;;) {
            auto rec = st->cursor->next();
            if (!rec) return fail(std::move(rec.error()));
            if (!*rec) {
                if (st->sent != st->count) return fail(std::string(kChangedWhileRead));
                return false;
            }
            if (!(*rec)->entry) continue;
            if (st->sent == st->count) return fail(std::string(kChangedWhileRead));
            st->sep(out);
            out += (*rec)->entry->to_json();
            ++st->sent;
            return true;
        }
    };
    StreamedReply r = json_stream(std::move(head), std::move(item), std::string(audit::export_tail()));
    r.head.set(http::field::content_disposition, "attachment; filename=\"halvorin-audit.json\"");
    return r;
}

}  // namespace hv::api::routes
