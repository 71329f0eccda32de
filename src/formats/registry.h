// The format registry: one constant reader record per group of input
// extensions and one writer record per output extension. Routing, the
// output check, the catalogue, the probe and the CLI's lists all read these
// records; a format's facts are written nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/options.h"
#include "core/picture.h"

struct AVCodecContext;

// What the probe reports of a file.
struct image_facts {
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 0;
    int64_t bit_depth = 0;
    int64_t exif_present = 0;
    char color_profile[k_meta_text_size] = {};
    const char* engine = "";
    char make[k_meta_text_size] = {};
    char model[k_meta_text_size] = {};
};

struct reader;

// Decodes path into pic and meta, refusing pictures beyond opts' pixel
// ceiling before they are allocated. true on success with every field of
// pic set; false with a message (or, when memory ran out, an empty slot).
using reader_load_fn = bool (*)(const char* path, const reader& row, const convopts& opts, picture* pic,
                                metadata* meta);
// The file's facts from its headers alone, without decoding pixels.
using reader_identify_fn = bool (*)(const char* path, const reader& row, image_facts* facts);

struct reader {
    const char* engine;              // the engine's name, as the probe reports it
    const char* const* exts;         // lower-case extensions routed here, null-terminated
    reader_load_fn load;
    reader_identify_fn identify;     // null: the probe decodes the file in full
    bool (*available)();             // whether this build can read them; null: always
    // FFmpeg facts. A signature-less format is found only by its usual
    // extension; demux_codec names its decoder for the others.
    const char* demux_codec;
    bool (*refuse)(const char* path);                  // files the engine must never see
    void (*after_load)(const char* path, metadata* meta);  // extra metadata from the file
};

// Pixel layouts a writer hands to its encoder. webp_yuv420: 4:2:0 planes
// made by libwebp's own RGB conversion, the planes its encoder would make
// of a BGRA frame, for lossy coding only.
enum class pixel_layout { rgb24, rgba, bgr24, bgra, yuvj420p, pal8, webp_yuv420 };

struct writer;

// Writes pic (with what it takes of meta) to out_path. true with *bytes set
// to the written file's size; false with a message, leaving no partial file.
// When spent is &pic, the caller no longer needs the pixels: the writer
// releases them as soon as it has handed them to its encoder, so that the
// picture and the encoder's copy are not held at once longer than needed.
using writer_save_fn = bool (*)(const picture& pic, const metadata& meta, const char* out_path,
                                const writer& row, const convopts& opts, int64_t* bytes, picture* spent);

struct writer {
    const char* ext;                 // lower-case output extension
    const char* engine;
    bool quality;                    // honours "quality"
    bool alpha;                      // keeps transparency
    bool dpi;                        // stores "dpi"
    writer_save_fn save;
    bool (*available)(const writer& row);
    // FFmpeg facts: muxer, encoder, pixel layouts for pictures with and
    // without real alpha, and the per-format encoder settings.
    const char* muxer;
    const char* encoder;             // for libheif: "hevc" or "av1"
    pixel_layout alpha_layout;
    pixel_layout opaque_layout;
    void (*tune)(AVCodecContext* ctx, const convopts& opts);
    // Runs last on the complete file (the JPEG EXIF splice, whose failure
    // keeps the file as it is, and the progressive re-coding). false with a
    // message fails the conversion.
    bool (*finish)(const char* path, const convopts& opts, const metadata& meta);
    // What the encoder holds per pixel at its peak, the picture included,
    // where that is more than the default path's 8 bytes: the output is
    // refused beyond max_pixels * 8 / work bytes, so that the memory a
    // conversion may take stays what the ceiling promises. 0: 8.
    int work_bytes_per_pixel;
    // Writes meta's ICC profile into the complete file at path, for "icc"
    // "keep"; null where the format or its encoder cannot hold one. false
    // with a message.
    bool (*embed_icc)(const char* path, const metadata& meta);
};

// The reader for a lower-case extension: the first record that lists it,
// else FFmpeg's, which sniffs the content. Never null.
[[nodiscard]] const reader& reader_for_ext(const char* lower_ext);

// The writer for an extension compared exactly, or null.
[[nodiscard]] const writer* writer_for_ext(const char* ext);

// Every record, in catalogue order.
struct reader_list {
    const reader* rows;
    size_t count;
};
struct writer_list {
    const writer* rows;
    size_t count;
};
[[nodiscard]] reader_list readers_all();
[[nodiscard]] writer_list writers_all();

// The media libraries behind the engines, for the catalogue.
struct engine_info {
    const char* name;
    const char* (*version)();  // the library's own version text, or null
};
struct engine_list {
    const engine_info* rows;
    size_t count;
};
[[nodiscard]] engine_list engines_all();

// The libraries' process-wide set-up, once per process: FFmpeg's log level.
// Every exported function calls it first.
void formats_setup();

// Decodes path through the reader its extension routes to; meta->engine is
// the reader's engine. false with a message, or an empty slot when memory
// ran out where the engine could not say so: the caller supplies its own
// generic text.
[[nodiscard]] bool decode_file(const char* path, const convopts& opts, picture* pic, metadata* meta);
// The same with the default options.
[[nodiscard]] bool decode_file(const char* path, picture* pic, metadata* meta);

// Writes pic to out_path through the writer for ext (compared exactly).
// true with *bytes set; false with a message, leaving no partial file.
[[nodiscard]] bool encode_file(const picture& pic, const metadata& meta, const char* out_path, const char* ext,
                               const convopts& opts, int64_t* bytes);
// The same for a picture the caller is done with: its pixels may be
// released during the write.
[[nodiscard]] bool encode_file_spending(picture* pic, const metadata& meta, const char* out_path, const char* ext,
                                        const convopts& opts, int64_t* bytes);
