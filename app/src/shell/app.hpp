#pragma once
// The desktop program's entry: the GTK application with its one window "main", the web view and
// its bridge, single instance over the session bus, and the tray icon.
#include <functional>
#include <memory>

#include "registry/registry.hpp"
#include "shell/context.hpp"

struct _WebKitUserContentManager;

namespace hv::app {

// Called on the main thread with the web view's content manager before the page loads (test
// and benchmark builds add handlers of their own).
using ContentHook = std::function<void(_WebKitUserContentManager*)>;

// Builds the context (on a start-up thread with an 8 MiB stack), then runs the application until
// its window is closed; answers the process exit status. A second start hands over to the running
// instance and answers 0 before any window exists; no display, no session bus, or a failure of
// the shell before the event loop, writes one line to standard error and answers 101.
// `setup` gives the commands their bodies before the first call.
int run(int argc, char** argv, const std::function<std::unique_ptr<AppContext>()>& make_context,
        const std::function<void(Registry&)>& setup, ContentHook content_hook = {});

// Hides the window "main" (thread-safe; for test builds).
void hide_main_window();

}  // namespace hv::app
