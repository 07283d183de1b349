// Process entry and command line.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/program.h"

// Parses once, at most one subcommand (require_subcommand(0, 1)); the exit code is the
// subcommand's run result, or the program's when none is given.
int main(int argc, char** argv) {
    CLI::App cli{"Vestrel - 局域网文件传输", "vestrel"};
    cli.set_version_flag("--version", "1.0.0");
    cli.require_subcommand(0, 1);
    vestrel::cli::ProgramOptions program;
    cli.add_flag("--headless", program.Headless,
                 "No window: serve the page on loopback and print its address");
    cli.add_option("--ui-port", program.UiPort, "Port of the page's loopback server (0: any)")
        ->check(CLI::Range(0, 65535));

    // Configure runs before parsing, so whatever it binds to sub is filled in by CLI11_PARSE
    // before run is called.
    std::vector<std::pair<CLI::App*, vestrel::cli::CommandRun>> runs;
    for (auto& spec : vestrel::cli::Commands()) {
        CLI::App* sub = cli.add_subcommand(spec.Name, spec.Description);
        runs.emplace_back(sub, spec.Configure(*sub));
    }
    // On a parse error, --help or --version, CLI11_PARSE returns from main with CLI11's exit code.
    CLI11_PARSE(cli, argc, argv);

    for (auto& [sub, run] : runs) {
        if (sub->parsed()) return run();
    }
    // No subcommand given: the program itself runs with the parsed --headless and --ui-port
    // values.
    return vestrel::cli::RunProgram(program);
}
