#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "commands.h"
#include "pixmill.h"

namespace {

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

void apply_verbosity(const cli_state& state)
{
    // Set before the first library call, so pixmill keeps this level.
    if (state.verbose) av_log_set_level(AV_LOG_WARNING);
}

void add_conversion_flags(CLI::App* cmd, conversion_flags& f)
{
    cmd->add_option("--quality", f.quality, "encoder quality 1..100 (jpg, webp, heic, avif, jxl)");
    cmd->add_option("--width", f.width, "target width; the height follows unless given");
    cmd->add_option("--height", f.height, "target height; the width follows unless given");
    cmd->add_flag("--keep-exif", f.keep_exif, "carry EXIF from a JPEG input into jpg/heic/avif");
    cmd->add_option("--dpi", f.dpi, "resolution stored in png/tiff outputs");
    cmd->add_option("--color-profile", f.color_profile, "keep | display_p3 (heic/avif outputs)");
    cmd->add_option("--options", f.options_json, "the options as a JSON object (overrides the flags)");
}

std::string conversion_options_json(const conversion_flags& f)
{
    if (!f.options_json.empty()) return f.options_json;
    std::string j = "{";
    auto add = [&j](const std::string& member) {
        if (j.size() > 1) j += ',';
        j += member;
    };
    if (f.quality >= 0) add("\"quality\":" + std::to_string(f.quality));
    if (f.width > 0) add("\"width\":" + std::to_string(f.width));
    if (f.height > 0) add("\"height\":" + std::to_string(f.height));
    if (f.keep_exif) add("\"keep_exif\":1");
    if (f.dpi > 0) add("\"dpi\":" + std::to_string(f.dpi));
    if (!f.color_profile.empty()) add("\"color_profile\":" + json_string(f.color_profile));
    return j + "}";
}

void add_convert_command(CLI::App& app, cli_state& state)
{
    struct args {
        std::string in, out;
        conversion_flags flags;
    };
    static args a;
    CLI::App* cmd = app.add_subcommand("convert", "convert one file; the output extension picks the format");
    cmd->add_option("IN", a.in, "input file")->required();
    cmd->add_option("OUT", a.out, "output file")->required();
    add_conversion_flags(cmd, a.flags);
    cmd->callback([&state] {
        apply_verbosity(state);
        const std::string options = conversion_options_json(a.flags);
        const char* result = nullptr;
        if (!pixmill_file(a.in.c_str(), a.out.c_str(), options.c_str(), &result)) {
            fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
            state.exit_code = 1;
            return;
        }
        if (result) printf("%s\n", result);
    });
}

void add_version_command(CLI::App& app, cli_state& state)
{
    CLI::App* cmd = app.add_subcommand("version", "print the library version");
    cmd->callback([&state] {
        printf("pixmill %s\n", pixmill_version());
        state.exit_code = 0;
    });
}
