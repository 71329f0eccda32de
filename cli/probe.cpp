#include <cstdio>

#include "commands.h"
#include "pixmill.h"

void add_probe_command(CLI::App& app, cli_state& state)
{
    static std::vector<std::string> files;
    CLI::App* cmd = app.add_subcommand("probe", "describe files as JSON");
    cmd->add_option("FILE", files, "files to describe")->required();
    cmd->callback([&state] {
        apply_verbosity(state);
        for (const auto& f : files) {
            const char* result = nullptr;
            if (pixmill_probe(f.c_str(), &result) && result) {
                printf("%s\n", result);
            } else {
                fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
                state.exit_code = 1;
            }
        }
    });
}

void add_formats_command(CLI::App& app, cli_state& state)
{
    CLI::App* cmd = app.add_subcommand("formats", "list readable and writable formats as JSON");
    cmd->callback([&state] {
        apply_verbosity(state);
        printf("%s\n", pixmill_formats());
    });
}
