// The conversion flags shared by convert and batch, their checks, and the
// options JSON they become.
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "commands.h"
#include "json.h"
#include "pixmill.h"

namespace {

// The separator goes in only once out holds text, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives "".
std::string joined(const std::vector<std::string>& words, const char* sep)
{
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

constexpr const char* k_color_profiles[] = {"keep", "display_p3"};

// Compares whole strings, case included, and returns at the first match; anything else throws
// usage_error. The caller runs it only when the flag was typed, so the field's initial value is
// never judged here.
void color_profile_check(const std::string& value)
{
    for (const char* p : k_color_profiles)
        if (value == p) return;
    throw usage_error("--color-profile must be keep or display_p3, got '" + value + "'");
}

constexpr const char* k_icc_modes[] = {"keep", "srgb", "drop"};

void icc_check(const std::string& value)
{
    for (const char* m : k_icc_modes)
        if (value == m) return;
    throw usage_error("--icc must be keep, srgb or drop, got '" + value + "'");
}

// A flag whose value must be one of `allowed`; the message lists them.
template <size_t N>
void choice_check(const char* flag, const std::string& value, const char* const (&allowed)[N])
{
    // The list grows while the search runs, so it is complete exactly when no entry matched and
    // the throw needs it. For fixed, srgb, auto it becomes "fixed, srgb or auto".
    std::string list;
    for (size_t i = 0; i < N; ++i) {
        if (value == allowed[i]) return;
        // The first entry is tested before the last one, so a table of a single entry, such as
        // k_palettes, yields just "adaptive" with no leading " or ".
        list += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(allowed[i]);
    }
    throw usage_error(std::string(flag) + " must be " + list + ", got '" + value + "'");
}

constexpr const char* k_hdr_modes[] = {"fixed", "srgb", "auto"};
constexpr const char* k_palettes[] = {"adaptive"};

// Asks whether the user typed the flag, not what its value is: typing a value equal to the default
// still counts. An option pointer that was never set reads as not given.
bool given(const CLI::Option* opt) { return opt && opt->count() > 0; }

// Replaces (or adds) the member `key` of obj.
void member_put(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key, yyjson_mut_val* val)
{
    // yyjson_mut_obj_add appends without looking for an equal key, so the old member must go
    // first. Otherwise --options {"width":100} with --width 200 would write "width" twice. The key
    // text is referenced, not copied, so it has to outlive doc; the callers pass literals.
    yyjson_mut_obj_remove_key(obj, key);
    yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), val);
}

}  // namespace

// Without the verbose flag this leaves FFmpeg's log level as it is.
void apply_verbosity(const cli_state& state)
{
    // Set before the first library call, so pixmill keeps this level.
    if (state.verbose) av_log_set_level(AV_LOG_WARNING);
}

// Both bounds are inclusive. A value inside them returns silently; one outside throws usage_error
// with the range, the note and the value spelled out.
void flag_check_range(const char* name, long long value, long long lo, long long hi, const char* note)
{
    if (value >= lo && value <= hi) return;
    // The largest 32-bit or 64-bit integer as hi stands for "no upper limit worth printing".
    // Quality 0 therefore reports "1..100", while width -5 reports "0 or more (positive to
    // resize)".
    std::string allowed = (hi == INT32_MAX || hi == INT64_MAX) ? std::to_string(lo) + " or more" : std::to_string(lo) + ".." + std::to_string(hi);
    throw usage_error(std::string(name) + " must be " + allowed + note + ", got " + std::to_string(value));
}

// The outputs that honour "quality", as the library's catalogue lists them,
// so that the help never names a format twice.
std::string quality_formats()
{
    std::vector<std::string> exts;
    json_doc_ptr doc = json_parse(pixmill_formats());
    // A catalogue that does not parse leaves q null; the loop then visits nothing and the result
    // is "".
    yyjson_val* q = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "quality_supported") : nullptr;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(q, idx, max, k, v)
    {
        // Only formats marked with the integer 1 are listed; yyjson_get_sint gives 0 for a value
        // that is not an integer, which leaves it out.
        if (yyjson_get_sint(v) == 1) exts.emplace_back(yyjson_get_str(k));
    }
    return joined(exts, ", ");
}

// CLI11 keeps references to the fields of f and fills them while parsing, so f must outlive the
// parse. The option pointers saved beside the values are what given() later reads to tell typed
// flags from untouched ones.
void add_conversion_flags(CLI::App* cmd, conversion_flags& f)
{
    f.quality_opt = cmd->add_option("--quality", f.quality, "encoder quality 1..100 (" + quality_formats() + ")");
    f.width_opt = cmd->add_option("--width", f.width, "target width, 0 or more; the height follows unless given");
    f.height_opt = cmd->add_option("--height", f.height, "target height, 0 or more; the width follows unless given");
    f.keep_exif_opt = cmd->add_flag("--keep-exif", f.keep_exif, "carry EXIF from a JPEG input into jpg/heic/avif");
    f.dpi_opt = cmd->add_option("--dpi", f.dpi, "resolution stored in png/tiff outputs, 0 or more");
    f.max_pixels_opt = cmd->add_option("--max-pixels", f.max_pixels,
                                       "ceiling on the pixels of a picture (default 268435456; 0: none)");
    f.color_profile_opt = cmd->add_option("--color-profile", f.color_profile, "keep | display_p3 (heic/avif outputs)");
    f.icc_opt = cmd->add_option("--icc", f.icc,
                                "colour profile: keep (default) writes the input's, srgb converts to sRGB, drop writes none");
    f.auto_orient_opt = cmd->add_flag("--auto-orient", f.auto_orient, "turn the picture upright by its EXIF orientation (default)");
    f.no_auto_orient_opt = cmd->add_flag("--no-auto-orient", f.no_auto_orient, "keep the stored orientation");
    f.hdr_opt = cmd->add_option("--hdr", f.hdr, "Radiance inputs: fixed (the reader's curve), srgb, auto (exposure)");
    f.palette_opt = cmd->add_option("--palette", f.palette, "gif outputs: adaptive builds the palette from the picture");
    f.dither_opt = cmd->add_flag("--dither", f.dither, "with --palette adaptive: Floyd-Steinberg dithering");
    f.lossless_opt = cmd->add_flag("--lossless", f.lossless, "webp, jxl and avif outputs: lossless coding");
    f.progressive_opt = cmd->add_flag("--progressive", f.progressive, "jpg/jpeg outputs: progressive coding");
    f.fast_opt = cmd->add_flag("--fast", f.fast,
                               "JPEG inputs made smaller: decode at a reduced DCT scale, one resize pass");
    f.options_opt = cmd->add_option("--options", f.options_json, "the options as a JSON object; the flags given win");
}

// Works in three steps: check the typed flags, take the --options object or an empty one as the
// base, then lay the typed flags and two defaults over it. For --options {"width":100,"dpi":72}
// with --width 200 the result is {"dpi":72,"width":200,"icc":"keep","auto_orient":1}.
std::string conversion_options_json(const conversion_flags& f)
{
    if (given(f.quality_opt)) flag_check_range("--quality", f.quality, 1, 100);
    if (given(f.width_opt)) flag_check_range("--width", f.width, 0, INT32_MAX, " (positive to resize)");
    if (given(f.height_opt)) flag_check_range("--height", f.height, 0, INT32_MAX, " (positive to resize)");
    if (given(f.dpi_opt)) flag_check_range("--dpi", f.dpi, 0, INT32_MAX);
    if (given(f.max_pixels_opt)) flag_check_range("--max-pixels", f.max_pixels, 0, INT64_MAX);
    if (given(f.color_profile_opt)) color_profile_check(f.color_profile);
    if (given(f.icc_opt)) icc_check(f.icc);
    if (given(f.hdr_opt)) choice_check("--hdr", f.hdr, k_hdr_modes);
    if (given(f.palette_opt)) choice_check("--palette", f.palette, k_palettes);
    // These are two independent flags, so the parser accepts both. The code that writes
    // auto_orient looks at --auto-orient first, and without this check it would silently win.
    if (given(f.auto_orient_opt) && given(f.no_auto_orient_opt))
        throw usage_error("--auto-orient and --no-auto-orient cannot be given together");

    json_mut_doc_ptr doc;
    if (given(f.options_opt)) {
        json_doc_ptr in = json_parse(f.options_json);
        // Two separate failures: text that is not JSON gives a null document, while [1,2] parses
        // but has no members to put flags into. Everything below relies on an object root.
        if (!in || !yyjson_is_obj(yyjson_doc_get_root(in.get())))
            throw usage_error("--options must be a JSON object, got '" + f.options_json + "'");
        // Parsed yyjson documents are read-only, so the members are edited in a mutable copy. The
        // copy owns its strings, which lets the parsed one be freed at the end of this block.
        doc.reset(yyjson_doc_mut_copy(in.get(), nullptr));
    } else {
        doc.reset(yyjson_mut_doc_new(nullptr));
        if (doc) yyjson_mut_doc_set_root(doc.get(), yyjson_mut_obj(doc.get()));
    }
    yyjson_mut_val* root = doc ? yyjson_mut_doc_get_root(doc.get()) : nullptr;
    // The root's type was settled above, so a null here means that memory ran out.
    if (!root) throw std::bad_alloc();
    yyjson_mut_doc* d = doc.get();
    // A flag that was not typed adds no member, which keeps the value from --options or, failing
    // that, leaves the choice to the library.
    if (given(f.quality_opt)) member_put(d, root, "quality", yyjson_mut_int(d, f.quality));
    if (given(f.width_opt)) member_put(d, root, "width", yyjson_mut_int(d, f.width));
    if (given(f.height_opt)) member_put(d, root, "height", yyjson_mut_int(d, f.height));
    // Switches are written as the integers 1 and 0, not as JSON booleans.
    if (given(f.keep_exif_opt)) member_put(d, root, "keep_exif", yyjson_mut_int(d, f.keep_exif ? 1 : 0));
    if (given(f.dpi_opt)) member_put(d, root, "dpi", yyjson_mut_int(d, f.dpi));
    if (given(f.max_pixels_opt)) member_put(d, root, "max_pixels", yyjson_mut_sint(d, f.max_pixels));
    // Texts from f are copied into the document with their length, so the document does not depend
    // on f's strings.
    if (given(f.color_profile_opt))
        member_put(d, root, "color_profile", yyjson_mut_strncpy(d, f.color_profile.data(), f.color_profile.size()));
    if (given(f.hdr_opt)) member_put(d, root, "hdr", yyjson_mut_strncpy(d, f.hdr.data(), f.hdr.size()));
    if (given(f.palette_opt))
        member_put(d, root, "palette", yyjson_mut_strncpy(d, f.palette.data(), f.palette.size()));
    if (given(f.dither_opt)) member_put(d, root, "dither", yyjson_mut_int(d, f.dither ? 1 : 0));
    if (given(f.lossless_opt)) member_put(d, root, "lossless", yyjson_mut_int(d, f.lossless ? 1 : 0));
    if (given(f.progressive_opt)) member_put(d, root, "progressive", yyjson_mut_int(d, f.progressive ? 1 : 0));
    // The command's own defaults are the faithful ones: the input's profile
    // kept and the picture turned upright, unless a flag or --options says
    // otherwise. (The library's defaults stay as they always were.)
    if (given(f.icc_opt))
        member_put(d, root, "icc", yyjson_mut_strncpy(d, f.icc.data(), f.icc.size()));
    else if (!yyjson_mut_obj_get(root, "icc"))
        member_put(d, root, "icc", yyjson_mut_str(d, "keep"));
    // Both flags together were rejected earlier, so testing --auto-orient alone decides between 1
    // and 0. With neither typed, a member already in --options stays, even a JSON null, because
    // the lookup returns a null pointer only for an absent key.
    if (given(f.auto_orient_opt) || given(f.no_auto_orient_opt))
        member_put(d, root, "auto_orient", yyjson_mut_int(d, given(f.auto_orient_opt) ? 1 : 0));
    else if (!yyjson_mut_obj_get(root, "auto_orient"))
        member_put(d, root, "auto_orient", yyjson_mut_int(d, 1));
    if (given(f.fast_opt)) member_put(d, root, "fast", yyjson_mut_int(d, f.fast ? 1 : 0));
    const std::string text = json_write(d);
    // Only texts from --options can fail to be written (not UTF-8).
    if (text.empty()) throw usage_error("--options must be valid UTF-8 JSON");
    return text;
}

// Keeps the catalogue's order. If the catalogue cannot be parsed the list is empty, and
// format_check_writable then rejects every format.
std::vector<std::string> formats_writable()
{
    std::vector<std::string> out;
    json_doc_ptr doc = json_parse(pixmill_formats());
    yyjson_val* list = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "encode") : nullptr;
    size_t idx, max;
    yyjson_val* v;
    yyjson_arr_foreach(list, idx, max, v)
    {
        if (yyjson_is_str(v)) out.emplace_back(yyjson_get_str(v));
    }
    return out;
}

// Accepts one leading dot and either case, but returns the text in the case it was typed: with
// "png" in the catalogue, ".PNG" comes back as "PNG". Only one dot is dropped, so "..png" is
// compared as ".png".
std::string format_check_writable(const char* flag, std::string ext)
{
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::string lower = ext;
    // tolower is undefined for negative values, which a plain char above 127 can be; hence the
    // cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> known = formats_writable();
    for (const auto& k : known)
        if (k == lower) return ext;
    throw usage_error(std::string(flag) + " must be one of " + joined(known, ", ") + ", got '" + ext + "'");
}
