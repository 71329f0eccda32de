// pixmill_formats: what this build reads and writes, asked of libheif and
// FFmpeg afresh on every call.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include "core/ffmpeg_util.h"
#include "core/handles.h"
#include "core/heif_util.h"
#include "core/json_text.h"
#include "pixmill.h"

namespace {

constexpr size_t k_formats_text_size = 2048;

// Empty until the thread's first successful call; the same address is handed
// out on every call of the thread.
thread_local char g_formats_text[k_formats_text_size];

// The lists are written out here rather than taken from the routing tables:
// they say what a host can expect to work, which is not the same thing as
// where an extension is routed (a HEIC input without an HEVC decoder still
// goes to libheif, but cannot be read).
constexpr const char* k_decode_fixed[] = {"png", "jpg",  "jpeg",  "bmp", "tiff",
                                          "tif", "webp", "gif",   "ico", "psd",
                                          "tga", "targa", "pcx",  "sgi", "hdr"};
constexpr const char* k_decode_raw[] = {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw",
                                        "raf", "dng", "rwl", "orf", "sr2", "x3f", "rw2",
                                        "pef", "srw", "kdc", "dc2", "dcs"};
constexpr const char* k_encode_fixed[] = {"png", "jpg", "jpeg", "bmp", "tiff", "tif",
                                          "webp", "gif", "ico", "tga", "targa"};

struct quality_entry {
    const char* ext;
    int value;
};
// Which outputs honour "quality", whether or not their encoder is present.
constexpr quality_entry k_quality[] = {
    {"jpg", 1}, {"jpeg", 1}, {"webp", 1}, {"heic", 1}, {"heif", 1},
    {"avif", 1}, {"jxl", 1}, {"png", 0},  {"bmp", 0},  {"tiff", 0},
    {"tif", 0}, {"gif", 0},  {"ico", 0},  {"tga", 0},  {"targa", 0},
};

struct capabilities {
    bool hevc_decode;
    bool hevc_encode;
    bool av1_decode;
    bool av1_encode;
    bool jxl_encode;
    bool jxl_decode;
};

capabilities formats_query()
{
    heif_init_once();
    capabilities c{};
    c.hevc_decode = heif_have_decoder_for_format(heif_compression_HEVC) != 0;
    c.hevc_encode = heif_have_encoder_for_format(heif_compression_HEVC) != 0;
    c.av1_decode = heif_have_decoder_for_format(heif_compression_AV1) != 0;
    c.av1_encode = heif_have_encoder_for_format(heif_compression_AV1) != 0;
    c.jxl_encode = avcodec_find_encoder_by_name("libjxl") != nullptr;
    c.jxl_decode = avcodec_find_decoder_by_name("libjxl") != nullptr;
    return c;
}

// An entry that cannot be added for lack of memory is left out; the others
// are still added.
void arr_add(yyjson_mut_doc* d, yyjson_mut_val* arr, const char* s)
{
    if (d && arr) (void)yyjson_mut_arr_add_strcpy(d, arr, s);
}

template <size_t N>
void arr_add_all(yyjson_mut_doc* d, yyjson_mut_val* arr, const char* const (&list)[N])
{
    for (const char* s : list) arr_add(d, arr, s);
}

void obj_add(yyjson_mut_doc* d, yyjson_mut_val* root, const char* key, yyjson_mut_val* val)
{
    if (d && root && val) (void)yyjson_mut_obj_add_val(d, root, key, val);
}

}  // namespace

extern "C" const char* pixmill_formats(void) noexcept
{
    ffmpeg_quiet_once();
    const capabilities caps = formats_query();

    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = d ? yyjson_mut_obj(d) : nullptr;
    if (root) yyjson_mut_doc_set_root(d, root);

    // Each container is filled before it joins the root, so the root's keys
    // keep their order.
    yyjson_mut_val* dec = d ? yyjson_mut_arr(d) : nullptr;
    arr_add_all(d, dec, k_decode_fixed);
    if (caps.jxl_decode) arr_add(d, dec, "jxl");
    if (caps.hevc_decode) {
        arr_add(d, dec, "heic");
        arr_add(d, dec, "heif");
    }
    if (caps.av1_decode) arr_add(d, dec, "avif");
    arr_add_all(d, dec, k_decode_raw);
    obj_add(d, root, "decode", dec);

    yyjson_mut_val* en = d ? yyjson_mut_arr(d) : nullptr;
    arr_add_all(d, en, k_encode_fixed);
    if (caps.jxl_encode) arr_add(d, en, "jxl");
    if (caps.hevc_encode) {
        arr_add(d, en, "heic");
        arr_add(d, en, "heif");
    }
    if (caps.av1_encode) arr_add(d, en, "avif");
    obj_add(d, root, "encode", en);

    yyjson_mut_val* quality = d ? yyjson_mut_obj(d) : nullptr;
    if (quality)
        for (const quality_entry& q : k_quality)
            (void)yyjson_mut_obj_add_int(d, quality, q.ext, q.value);
    obj_add(d, root, "quality_supported", quality);

    yyjson_mut_val* engines = d ? yyjson_mut_obj(d) : nullptr;
    const char* ffmpeg_version = av_version_info();
    const char* heif_version = heif_get_version();
    const char* raw_version = libraw_version();
    if (engines) {
        if (ffmpeg_version) (void)yyjson_mut_obj_add_strcpy(d, engines, "ffmpeg", ffmpeg_version);
        if (heif_version) (void)yyjson_mut_obj_add_strcpy(d, engines, "libheif", heif_version);
        if (raw_version) (void)yyjson_mut_obj_add_strcpy(d, engines, "libraw", raw_version);
    }
    obj_add(d, root, "engines", engines);

    if (root) {
        size_t len = 0;
        malloc_ptr<char> text(json_doc_write(d, &len));
        if (text) {
            if (len > k_formats_text_size - 1) len = k_formats_text_size - 1;
            memcpy(g_formats_text, text.get(), len);
            g_formats_text[len] = '\0';
            g_formats_text[k_formats_text_size - 1] = '\0';
        }
    }
    return g_formats_text;
}
