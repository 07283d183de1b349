// Process entry and command line.
#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App cli{"Vestrel - 局域网文件传输", "vestrel"};
    cli.set_version_flag("--version", "1.0.0");
    cli.require_subcommand(0, 1);
    CLI11_PARSE(cli, argc, argv);
    std::puts(cli.help().c_str());
    return 0;
}
