// halvorin-daemon: takes no arguments; runs until Ctrl-C (status 0), a start-up error
// (status 1) or a fatal failure (status 101).
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/server.hpp"
#include "common/async.hpp"
#include "common/listener_slots.hpp"
#include "common/log_output.hpp"
#include "common/procfs.hpp"
#include "gateway/gateway.hpp"
#include "ipc/framing.hpp"
#include "proxy/forward_proxy.hpp"
#include "main/fatal.hpp"
#include "main/startup.hpp"

namespace {

// SIGHUP is ignored until the reload task installs its own handler, so that a reload sent
// during start-up does not end the daemon; SIGPIPE is ignored so that a peer that goes away
// fails the write instead of ending the process. SIGINT must reach its handler later: it is
// unblocked in case the parent left it blocked.
void prepare_signals() {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The soft open-file limit up to the hard one (a service or a sudo shell starts at 1,024), then
// the listeners' caps fitted under it: each connection's descriptors, plus a reserve for the rest.
void fit_open_files() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = lim.rlim_max;
    if (want == RLIM_INFINITY) {
        const auto nr_open = hv::procfs::read_file("/proc/sys/fs/nr_open", 64);
        want = nr_open ? std::strtoull(nr_open->c_str(), nullptr, 10) : lim.rlim_cur;
    }
    if (want > lim.rlim_cur) {
        rlimit raised{want, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
    }
    std::uint64_t open_now = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) open_now += e->d_name[0] != '.';
        ::closedir(d);
    }
    const std::vector<hv::listener::CapNeed> needs = {
        {"HTTP API", hv::api::ServeOptions{}.max_connections, 1},
        {"LLM gateway", hv::gateway::Options{}.max_connections, 2, 0},  // the agent's and the provider's
        {"forward proxy", hv::forward_proxy::kMaxOpenTunnels, 2, 0},     // one address: one of the two runs
        {"local socket", hv::ipc::Limits{}.max_connections, 1},
    };
    const auto caps = hv::listener::fit_caps(needs, lim.rlim_cur, open_now);
    std::vector<std::pair<std::string, std::size_t>> named;
    for (std::size_t i = 0; i < needs.size(); ++i) named.emplace_back(needs[i].listener, caps[i]);
    hv::listener::set_daemon_caps(std::move(named), lim.rlim_cur);
}

[[noreturn]] void die(const std::string& message) {
    hv::log::flush();
    std::fflush(stdout);
    std::fprintf(stderr, "halvorin-daemon: fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(hv::daemon::kExitFatal);
}

}  // namespace

int main() {
    // Blocks of 256 KiB and more are mapped on their own and unmapped when freed. The allocator
    // would otherwise raise that threshold to the largest block freed so far (a 2 MiB request
    // body), serve later ones from each thread's arena and keep them there, where handing free
    // pages back (the memory-return pass) does not reach an arena's top: the daemon would keep
    // tens of MiB after a burst of large requests.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Two arenas in all rather than eight a core: connections that many threads open and close in
    // a flood otherwise leave their freed memory spread over dozens of arenas, none of which can
    // hand it back, and the daemon's size climbs with the number of threads that served them.
    ::mallopt(M_ARENA_MAX, 2);
    fit_open_files();
    prepare_signals();
    // Log lines leave on a thread of their own: the kernel events' thread may log for each event, and a
    // slow reader of the output (journald, a pipe) must not hold it.
    hv::log::write_behind();

    // A thread of its own carries the kernel events from intake through the loop (see
    // start_services), so that the HTTP API's load never queues them; the local socket, which
    // streams the loop's events to subscribers, has another, so that it keeps up while the loop
    // works through a backlog.
    auto rt = hv::async::Runtime::build(hv::async::Runtime::Options{.latency_workers = 1, .socket_thread = true});
    if (!rt) die("building the asynchronous runtime failed: " + rt.error().to_string());

    // async_main runs on this thread; the background tasks run on the runtime's workers.
    boost::asio::io_context main_io(1);
    std::future<hv::Result<>> done =
        boost::asio::co_spawn(main_io, hv::daemon::async_main(**rt), boost::asio::use_future);
    main_io.run();

    hv::Result<> result;
    try {
        result = done.get();
    } catch (const std::exception& e) {
        die(e.what());
    } catch (...) {
        die("unknown failure");
    }
    if (!result) {
        hv::log::flush();
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().to_string().c_str());
        return 1;
    }

    // Every task is dropped where it was suspended; none runs to completion.
    if (!(*rt)->shutdown(std::chrono::milliseconds(500))) {
        // A blocking job is still running: leave it to the process exit.
        hv::log::flush();
        std::fflush(stdout);
        std::_Exit(0);
    }
    rt->reset();
    return 0;
}
