// A stand-alone API server for load tests: the real router and token store on a temporary
// root, served on loopback. Prints one line "port=<port> token_file=<path>" when ready and
// serves until SIGINT or SIGTERM.
//
//   hv_api_bench_server [--threads N] [--root DIR] [--port P]
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"

int main(int argc, char** argv) {
    int threads = 2;
    std::string root, port = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--root") root = argv[i + 1];
        else if (a == "--port") port = argv[i + 1];
    }
    if (root.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hv-api-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        root = tmpl;
    }
    ::setenv("HALVORIN_TEST_ROOT", root.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);

    boost::asio::io_context io(threads);
    auto state = std::make_shared<hv::api::ApiState>();
    auto ep = hv::api::serve(io, state, "127.0.0.1:" + port);
    if (!ep) {
        std::fprintf(stderr, "serve failed: %s\n", ep.error().to_string().c_str());
        return 1;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    std::printf("port=%u token_file=%s\n", ep->port(),
                hv::api::raw_token_client_paths_named("api-token").front().c_str());
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] {
            pthread_setname_np(pthread_self(), "halvorin-wk");
            io.run();
        });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
