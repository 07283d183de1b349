// Process entry and command line.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/commands.h"

int main(int argc, char** argv) {
    CLI::App cli{"Vestrel - 局域网文件传输", "vestrel"};
    cli.set_version_flag("--version", "1.0.0");
    cli.require_subcommand(0, 1);

    std::vector<std::pair<CLI::App*, vestrel::cli::CommandRun>> runs;
    for (auto& spec : vestrel::cli::Commands()) {
        CLI::App* sub = cli.add_subcommand(spec.Name, spec.Description);
        runs.emplace_back(sub, spec.Configure(*sub));
    }
    CLI11_PARSE(cli, argc, argv);

    for (auto& [sub, run] : runs) {
        if (sub->parsed()) return run();
    }
    std::puts(cli.help().c_str());
    return 0;
}
