// Parses the command line and reports what the user typed wrong: a short
// usage summary and exit status 2 for any usage error, a suggestion for a
// misspelt flag or command.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "pixmill.h"

namespace {

// Differs from the 1 that a failed conversion returns, so scripts can tell the two apart.
constexpr int k_usage_status = 2;

constexpr const char* k_usage =
    "usage: pixmill convert IN OUT [options]          ('-' reads stdin / writes stdout with --format EXT)\n"
    "       pixmill convert IN... -o DIR --format EXT [--threads N] [--no-clobber] [options]\n"
    "       pixmill probe FILE... [--human]\n"
    "       pixmill formats [--human]\n"
    "       pixmill batch IN_DIR OUT_DIR EXT [--only EXT[,EXT]] [--threads N] [--job N] [--json] [options]\n"
    "       pixmill --version | version\n"
    "options: --quality 1..100  --width N  --height N  --keep-exif  --dpi N  --max-pixels N\n"
    "         --icc keep|srgb|drop  --auto-orient | --no-auto-orient\n"
    "         --lossless  --progressive  --fast\n"
    "         --hdr fixed|srgb|auto  --palette adaptive  --dither\n"
    "         --color-profile keep|display_p3  --options JSON  --verbose\n"
    "'pixmill COMMAND --help' describes a command.\n";

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i characters of a into the first j of b. "--widht" against "--width" costs 2, as a swap
// counts as two substitutions.
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's value for j - 1, which the row itself has already
        // overwritten.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The nearest candidate when it is near enough to be a slip of the fingers.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    size_t best_d = SIZE_MAX;
    for (const auto& c : candidates) {
        const size_t d = edit_distance(word, c);
        // A tie keeps the earlier candidate, so the order of the list matters.
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    // Longer words may be further off, and leading dashes count towards the length: "--widht" has
    // 7 characters and may differ by 2. With no candidates best_d stays at SIZE_MAX and the answer
    // is empty.
    const size_t limit = word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
    return best_d <= limit ? best : "";
}

// Long and short flag names of cmd and of the app, which every command takes.
std::vector<std::string> flag_names(const CLI::App& app, const CLI::App* cmd)
{
    std::vector<std::string> names;
    for (const CLI::App* a : {cmd, &app}) {
        // cmd is null when no command was recognised. Its flags come before the app's, so they win
        // a tie in nearest.
        if (!a) continue;
        for (const CLI::Option* o : a->get_options()) {
            for (const auto& l : o->get_lnames()) names.push_back("--" + l);
        }
    }
    return names;
}

std::vector<std::string> command_names(const CLI::App& app)
{
    std::vector<std::string> names;
    // The filter that accepts everything asks for the defined commands; without a filter CLI11
    // returns those found on the command line.
    for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(s->get_name());
    return names;
}

// Returns the status so that main can pass it straight on. An empty message prints the usage
// summary alone.
int usage_failure(const std::string& message)
{
    if (!message.empty()) fprintf(stderr, "pixmill: %s\n", message.c_str());
    fputs(k_usage, stderr);
    return k_usage_status;
}

// What CLI11 left unparsed, read for the first word worth naming.
std::string unknown_word_message(CLI::App& app)
{
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const CLI::App* cmd = chosen.empty() ? nullptr : chosen.front();
    // true includes what the chosen command left over, not just the app's own leftovers.
    std::vector<std::string> left = app.remaining(true);
    for (const std::string& word : left) {
        // A lone '-' stands for a standard stream and is not taken for an option.
        if (word.size() > 1 && word[0] == '-') {
            // Drops an attached value, so "--qualty=80" is compared as "--qualty".
            const std::string name = word.substr(0, word.find('='));
            const std::string guess = nearest(name, flag_names(app, cmd));
            std::string msg = "unknown option '" + name + "'";
            if (!guess.empty()) msg += "; did you mean '" + guess + "'?";
            return msg;
        }
    }
    // After a recognised command a leftover word is not a misspelt command, so the result is empty
    // and main shows CLI11's own message.
    if (!cmd && !left.empty()) {
        const std::string guess = nearest(left.front(), command_names(app));
        std::string msg = "unknown command '" + left.front() + "'";
        if (!guess.empty()) msg += "; did you mean '" + guess + "'?";
        return msg;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"pixmill: convert still images between file formats"};
    app.require_subcommand(1);
    // Flags of the app (--verbose) are taken after the command's name too.
    app.fallthrough();
    cli_state state;
    app.set_version_flag("-V,--version", std::string("pixmill ") + pixmill_version(), "print the version and exit");
    app.add_flag("-v,--verbose", state.verbose, "let the media libraries' messages through");
    // A subcommand copies the app's fallthrough setting when it is created, so these calls have to
    // follow it.
    add_convert_command(app, state);
    add_probe_command(app, state);
    add_formats_command(app, state);
    add_batch_command(app, state);
    add_version_command(app, state);
    if (argc <= 1) return usage_failure("");
    try {
        // The command's callback runs in here, so the whole conversion happens inside this try
        // block.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests derive from ParseError, so their handlers must come before the
        // general one, or they would end as usage errors. app.exit prints the text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const std::string unknown = unknown_word_message(app);
        return usage_failure(unknown.empty() ? e.what() : unknown);
    } catch (const usage_error& e) {
        return usage_failure(e.what());
    }
    return state.exit_code;
}
