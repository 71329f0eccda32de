#include <cstdio>

#include "commands.h"
#include "pixmill.h"

void add_batch_command(CLI::App& app, cli_state& state)
{
    struct args {
        std::string in_dir, out_dir, ext;
        conversion_flags flags;
        int job = 0;
    };
    static args a;
    CLI::App* cmd = app.add_subcommand("batch", "convert a whole directory in the background");
    cmd->add_option("IN_DIR", a.in_dir)->required();
    cmd->add_option("OUT_DIR", a.out_dir)->required();
    cmd->add_option("EXT", a.ext)->required();
    cmd->add_option("--job", a.job, "job slot 0..15");
    add_conversion_flags(cmd, a.flags);
    cmd->callback([&state] {
        apply_verbosity(state);
        const std::string options = conversion_options_json(a.flags);
        pixmill_batch(a.in_dir.c_str(), a.out_dir.c_str(), a.ext.c_str(), options.c_str(), a.job);
        if (*pixmill_last_error()) {
            fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
            state.exit_code = 1;
        }
    });
}
