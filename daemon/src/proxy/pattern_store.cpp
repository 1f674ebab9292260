#include "proxy/pattern_store.hpp"

#include "common/log.hpp"
#include "common/time.hpp"

namespace hv::proxy {

void PatternStore::update_injection(InjectionList list) {
    const size_t count = list.size();
    injection_.set(std::make_shared<const InjectionList>(std::move(list)));
    log::info(kInjectionReloaded, {{"count", count}});
}

void PatternStore::update_response(ResponseList list) {
    const size_t count = list.size();
    response_.set(std::make_shared<const ResponseList>(std::move(list)));
    log::info(kResponseReloaded, {{"count", count}});
}

void PatternStore::update_iocs(std::vector<IocEntry> list) {
    const size_t count = list.size();
    iocs_.set(std::move(list));
    if (count > 0) log::info(kIocsReloaded, {{"count", count}});
}

void PatternStore::set_metadata(std::string_view published_at) {
    last_update_.set(time::format_offset(time::now()));
    feed_version_.set(std::string(published_at));
}

std::vector<IocEntry> PatternStore::iocs() const { return iocs_.get(); }
std::shared_ptr<const PatternStore::InjectionList> PatternStore::injection_patterns() const { return injection_.get(); }
std::shared_ptr<const PatternStore::ResponseList> PatternStore::response_patterns() const { return response_.get(); }
std::optional<std::string> PatternStore::feed_version() const { return feed_version_.get(); }
std::optional<std::string> PatternStore::last_update() const { return last_update_.get(); }

}  // namespace hv::proxy
