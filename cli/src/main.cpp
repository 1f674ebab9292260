// `hv`: the operator's command-line tool for the Halvorin daemon.
#include <cstdio>
#include <string>
#include <vector>

#include "client.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "report.hpp"

int main(int argc, char** argv) {
    using namespace hv::cli;
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
        return exit->status;
    }
    auto& cli = std::get<Cli>(outcome);
    Target target{cli.socket ? *cli.socket : default_sock(), cli.api ? *cli.api : default_api()};
    auto result = dispatch(cli.command, target);
    std::fflush(stdout);
    if (!result) {
        std::string report = error_report(result.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}
