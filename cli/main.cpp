#include "commands.h"

int main(int argc, char** argv)
{
    CLI::App app{"pixmill: convert still images between file formats"};
    app.require_subcommand(1);
    cli_state state;
    app.add_flag("-v,--verbose", state.verbose, "let the media libraries' messages through");
    add_convert_command(app, state);
    add_probe_command(app, state);
    add_formats_command(app, state);
    add_batch_command(app, state);
    add_version_command(app, state);
    CLI11_PARSE(app, argc, argv);
    return state.exit_code;
}
