#pragma once
// The process-wide confirmation hook that the write tools ask before they change anything.
#include <functional>
#include <memory>
#include <string_view>

namespace hv::engineer {

using ConfirmHook = std::function<bool(std::string_view)>;

// Fills the slot once for the life of the process; a later attempt changes nothing and answers
// false. Safe against concurrent callers of confirm().
bool install_confirm_hook(ConfirmHook hook);

// The hook's answer to `text`, asked on the calling thread; false while no hook is installed.
bool confirm(std::string_view text);

}  // namespace hv::engineer
