/*
 * Reads a conversion's options from JSON text and checks picture sizes against the resulting pixel
 * ceiling. parse_options looks up known keys in the root object, passes most numbers through
 * number_field, which squeezes them into int32, and matches the text options against fixed words.
 * A last step then switches resizing on where a side was given and brings quality into range.
 * pixels_allowed later works from the parsed max_pixels alone.
 */
#include "core/options.h"

#include "core/error.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Numbers beyond the int32 range saturate; only the sign and a non-zero
// value matter for every field but quality, which is clamped later.
int32_t saturate(double v)
{
    // NaN is the one value that differs from itself; it has to go before the cast, which is
    // undefined for it. The two range tests protect the cast in the same way, so 3e9 gives
    // INT32_MAX and -2.7 gives -2.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);  // truncates toward zero
}

int32_t number_field(yyjson_val* v)
{
    if (yyjson_is_real(v)) return saturate(yyjson_get_real(v));
    // yyjson tags non-negative integers as uint and negative ones as sint, so both kinds need a
    // branch.
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        return u > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(u);
    }
    if (yyjson_is_sint(v)) {
        int64_t s = yyjson_get_sint(v);
        if (s > INT32_MAX) return INT32_MAX;
        if (s < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(s);
    }
    return 0;  // booleans, null, strings, arrays and objects are not numbers here
}

}  // namespace

void parse_options(const char* text, convopts* opts)
{
    json_read_doc_ptr doc(yyjson_read(text, strlen(text), 0));
    // Leaves before the final adjustments too, so opts must already hold valid defaults.
    if (!doc) return;
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (yyjson_is_obj(root)) {
        struct numeric_key {
            const char* key;
            int32_t convopts::*field;
        };
        static constexpr numeric_key keys[] = {
            {"quality", &convopts::quality},   {"resize", &convopts::resize},
            {"width", &convopts::width},       {"height", &convopts::height},
            {"keep_exif", &convopts::keep_exif}, {"dpi", &convopts::dpi},
            {"auto_orient", &convopts::auto_orient}, {"dither", &convopts::dither},
            {"lossless", &convopts::lossless}, {"progressive", &convopts::progressive},
            {"threads", &convopts::threads},
            {"fast", &convopts::fast},
        };
        // yyjson_obj_get returns the first member with the key, so the
        // first of duplicate keys counts.
        for (const numeric_key& k : keys) {
            yyjson_val* v = yyjson_obj_get(root, k.key);
            // A key that is present replaces the default even when its value has the wrong type:
            // "quality": "90" stores 0, which the clamp below raises to 1, while a missing key
            // keeps 85.
            if (v) opts->*k.field = number_field(v);
        }
        // The ceiling is a 64-bit count; negative or non-numeric values
        // keep the default, and reals are truncated.
        yyjson_val* mp = yyjson_obj_get(root, "max_pixels");
        if (yyjson_is_uint(mp))
            opts->max_pixels = yyjson_get_uint(mp) > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                     : static_cast<int64_t>(yyjson_get_uint(mp));
        else if (yyjson_is_sint(mp) && yyjson_get_sint(mp) >= 0)
            opts->max_pixels = yyjson_get_sint(mp);
        else if (yyjson_is_real(mp) && yyjson_get_real(mp) >= 0)
            opts->max_pixels = yyjson_get_real(mp) >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(yyjson_get_real(mp));
        // Texts other than the three named ones leave today's behaviour.
        yyjson_val* icc = yyjson_obj_get(root, "icc");
        if (yyjson_is_str(icc)) {
            const char* v = yyjson_get_str(icc);
            if (strcmp(v, "keep") == 0) opts->icc = icc_mode::keep;
            if (strcmp(v, "srgb") == 0) opts->icc = icc_mode::srgb;
            if (strcmp(v, "drop") == 0) opts->icc = icc_mode::drop;
        }
        yyjson_val* palette = yyjson_obj_get(root, "palette");
        if (yyjson_is_str(palette) && strcmp(yyjson_get_str(palette), "adaptive") == 0) opts->adaptive_palette = true;
        yyjson_val* hdr = yyjson_obj_get(root, "hdr");
        if (yyjson_is_str(hdr)) {
            if (strcmp(yyjson_get_str(hdr), "srgb") == 0) opts->hdr = hdr_mode::srgb;
            if (strcmp(yyjson_get_str(hdr), "auto") == 0) opts->hdr = hdr_mode::automatic;
        }
        yyjson_val* cp = yyjson_obj_get(root, "color_profile");
        // An empty text counts as no profile and leaves the field alone. The copy comes from
        // malloc because malloc_ptr releases it with free(); if memory runs out, the field
        // likewise stays as it was.
        if (yyjson_is_str(cp) && yyjson_get_len(cp) > 0) {
            size_t n = yyjson_get_len(cp);
            char* copy = static_cast<char*>(malloc(n + 1));
            if (copy) {
                memcpy(copy, yyjson_get_str(cp), n);
                copy[n] = '\0';
                opts->color_profile.reset(copy);
            }
        }
    }
    // A positive side turns resizing on even against an explicit "resize": 0, so {"width": 800} is
    // enough. This runs after all keys are read, so their order in the JSON does not matter.
    if (opts->width > 0 || opts->height > 0) opts->resize = 1;
    if (opts->quality < 1) opts->quality = 1;
    if (opts->quality > 100) opts->quality = 100;
}

bool pixels_allowed(int64_t width, int64_t height, const convopts& opts)
{
    // A ceiling of 0 or less means none, and sides that are not positive pass without a message.
    // This test also keeps the division below from dividing by zero.
    if (opts.max_pixels <= 0 || width <= 0 || height <= 0) return true;
    // Dividing avoids the overflow width * height could cause. With the default ceiling of
    // 268435456 and a height of 20000 the limit is 13421, so a width of 20000 is refused.
    if (width <= opts.max_pixels / height) return true;
    set_error("picture too large: %lldx%lld exceeds %lld pixels (option max_pixels)", static_cast<long long>(width),
              static_cast<long long>(height), static_cast<long long>(opts.max_pixels));
    return false;
}
