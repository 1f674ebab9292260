#pragma once
// The body stream of the JSON replies that are written element by element: a head, the items
// one at a time, a tail. Used by the streamed session, audit, event and threat replies.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/routes/support.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::api::routes {

// head, the items one by one, tail. `item` appends the next item (with its separator) and
// answers false when there is none left.
class ItemStream final : public BodyStream {
public:
    using Item = std::function<Result<bool>(std::string&)>;
    ItemStream(std::string head, Item item, std::string tail)
        : head_(std::move(head)), item_(std::move(item)), tail_(std::move(tail)) {}

    Result<bool> next(std::string& out) override {
        if (!started_) {
            out += head_;
            started_ = true;
        }
        while (!items_done_ && out.size() < kPieceBytes) {
            auto more = item_(out);
            if (!more) return fail(std::move(more.error()));
            items_done_ = !*more;
        }
        if (!items_done_) return true;
        out += tail_;
        return false;
    }

private:
    std::string head_;
    Item item_;
    std::string tail_;
    bool started_ = false;
    bool items_done_ = false;
};

// A 200 JSON reply made by an ItemStream.
inline StreamedReply json_stream(std::string head, ItemStream::Item item, std::string tail) {
    return {raw_json(200, {}), std::make_unique<ItemStream>(std::move(head), std::move(item), std::move(tail))};
}

// Appends "," before every item but the first.
struct Separator {
    bool first = true;
    void operator()(std::string& out) {
        if (!first) out += ',';
        first = false;
    }
};

}  // namespace hv::api::routes

namespace hv::api::routes {

// A 200 JSON array of the items, each written when the connection wants the next piece; `head`
// and `tail` may wrap the array in an object.
template <class T>
StreamedReply array_stream(std::vector<T> items, std::string head = "[", std::string tail = "]") {
    struct State {
        std::vector<T> items;
        size_t pos = 0;
    };
    auto st = std::make_shared<State>(State{std::move(items)});
    auto item = [st](std::string& out) -> Result<bool> {
        if (st->pos >= st->items.size()) return false;
        if (st->pos != 0) out += ',';
        json::append(out, st->items[st->pos]);
        // What is written is no longer needed.
        st->items[st->pos++] = T{};
        return true;
    };
    return json_stream(std::move(head), std::move(item), std::move(tail));
}

}  // namespace hv::api::routes
