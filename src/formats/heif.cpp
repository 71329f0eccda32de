// HEIC, HEIF and AVIF through libheif: the primary image decoded straight
// to 8-bit interleaved RGBA (the alpha byte dropped when every pixel is
// opaque), its sides from the headers alone for the probe, and output in
// HEVC or AV1.
#include <sys/stat.h>

#include <libheif/heif.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "core/file_io.h"
#include "formats/engines.h"
#include "formats/heif_common.h"

namespace {

// libheif's message text, or "?" when it gave none.
const char* heif_message(const char* msg) { return msg && *msg ? msg : "?"; }

// The writer row names its codec as "hevc" or "av1".
heif_compression_format heif_row_format(const writer& row)
{
    return strcmp(row.encoder, "av1") == 0 ? heif_compression_AV1 : heif_compression_HEVC;
}

const char* heif_format_name(heif_compression_format format)
{
    return format == heif_compression_AV1 ? "AV1" : "HEVC";
}

// The state our writer callback shares with heif_encode: the file it writes
// and the errno of the first failed write.
struct heif_file_sink {
    FILE* file;
    int write_errno;
};

heif_error heif_sink_write(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* sink = static_cast<heif_file_sink*>(userdata);
    if (size > 0 && fwrite(data, 1, size, sink->file) != size) {
        sink->write_errno = errno ? errno : EIO;
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "write failed"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// Writes the context to out_path. libheif's own file writer does not report
// a failed write, so the file is written and closed here and both are
// checked; the output replaces out_path only once complete.
[[nodiscard]] bool heif_write_checked(heif_context* ctx, const char* out_path, int64_t* bytes)
{
    char reason[256];
    output_file out;
    FILE* file = output_begin(&out, out_path) ? fopen(out.write_path, "wb") : nullptr;
    if (!file) {
        if (!out.refused) set_error("heif write failed: %s", strerror_r(errno, reason, sizeof reason));
        return false;
    }
    heif_file_sink sink{file, 0};
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = heif_sink_write;
    errno = 0;
    const heif_error err = heif_context_write(ctx, &writer, &sink);
    const int close_failed = fclose(file) != 0;
    const int close_errno = errno;
    if (err.code == heif_error_Ok && !close_failed) return output_commit(&out, bytes);

    if (sink.write_errno)
        set_error("heif write failed: %s", strerror_r(sink.write_errno, reason, sizeof reason));
    else if (err.code != heif_error_Ok)
        set_error("heif write failed: %s", heif_message(err.message));
    else
        set_error("heif write failed: %s", strerror_r(close_errno ? close_errno : EIO, reason, sizeof reason));
    return false;
}

// Copies the packed source rows into the plane; the alpha bytes go along
// only when the plane has room for them.
void heif_copy_rows(const picture& pic, bool real_alpha, uint8_t* plane, int stride)
{
    const ptrdiff_t src_row = static_cast<ptrdiff_t>(pic.row_bytes());
    if (real_alpha || pic.channels == 3) {
        for (int32_t y = 0; y < pic.height; ++y)
            memcpy(plane + static_cast<ptrdiff_t>(y) * stride, pic.pixels.get() + y * src_row, pic.row_bytes());
        return;
    }
    rows_pack_rgb(pic.pixels.get(), src_row, plane, stride, pic.width, pic.height);
}

// HEVC is coded as YCbCr 4:2:0 with the BT.601 matrix, as other HEIC
// writers do: tagged as RGB/GBR, x265 would store red and blue at half
// resolution. AV1 is coded 4:4:4 and keeps its RGB coding.
void heif_attach_nclx(heif_image* image, heif_compression_format format, heif_color_primaries primaries,
                      heif_transfer_characteristics transfer)
{
    heif_nclx_ptr nclx(heif_nclx_color_profile_alloc());
    if (!nclx) return;
    nclx->color_primaries = primaries;
    nclx->transfer_characteristics = transfer;
    nclx->matrix_coefficients = format == heif_compression_HEVC ? heif_matrix_coefficients_ITU_R_BT_601_6
                                                                : heif_matrix_coefficients_RGB_GBR;
    nclx->full_range_flag = 1;
    (void)heif_image_set_nclx_color_profile(image, nclx.get());
}

// "keep" with a usable ICC profile carries it over unchanged; "display_p3"
// describes Display P3 (SMPTE EG 432-1 primaries, the sRGB transfer);
// everything else is sRGB.
void heif_attach_profile(heif_image* image, heif_compression_format format, const convopts& opts,
                         const metadata& meta)
{
    const char* wanted = opts.color_profile ? opts.color_profile.get() : "";
    const bool keep = strcmp(wanted, "keep") == 0 || (opts.icc == icc_mode::keep && !opts.color_profile);
    if (keep && meta.icc && meta.icc.len > 4) {
        (void)heif_image_set_raw_color_profile(image, "rICC", meta.icc.data.get(), meta.icc.len);
        return;
    }
    if (strcmp(wanted, "display_p3") == 0) {
        heif_attach_nclx(image, format, heif_color_primaries_SMPTE_EG_432_1,
                         heif_transfer_characteristic_IEC_61966_2_1);
        return;
    }
    heif_attach_nclx(image, format, heif_color_primaries_ITU_R_BT_709_5,
                     heif_transfer_characteristic_IEC_61966_2_1);
}

}  // namespace

bool heif_can_decode_hevc()
{
    heif_setup();
    return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

bool heif_can_decode_av1()
{
    heif_setup();
    return heif_have_decoder_for_format(heif_compression_AV1) != 0;
}

bool heif_writer_available(const writer& row)
{
    heif_setup();
    return heif_have_encoder_for_format(heif_row_format(row)) != 0;
}

// The colour description of the primary image: an ICC profile (rICC or
// prof) or the nclx code points. Memory that runs out leaves it out.
void heif_take_profile(const heif_image_handle* handle, metadata* meta)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_rICC || type == heif_color_profile_type_prof) {
        const size_t n = heif_image_handle_get_raw_color_profile_size(handle);
        if (n == 0) return;
        malloc_ptr<unsigned char> icc(static_cast<unsigned char*>(malloc(n)));
        if (!icc || heif_image_handle_get_raw_color_profile(handle, icc.get()).code != heif_error_Ok) return;
        meta->icc.data = std::move(icc);
        meta->icc.len = n;
    } else if (type == heif_color_profile_type_nclx) {
        heif_color_profile_nclx* raw = nullptr;
        if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok) return;
        heif_nclx_ptr nclx(raw);
        meta->nclx_primaries = nclx->color_primaries;
        meta->nclx_transfer = nclx->transfer_characteristics;
    }
}

bool heif_load(const char* path, const reader&, const convopts& opts, picture* pic, metadata* meta)
{
    heif_setup();

    // Declared in acquisition order, so released image, handle, context.
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) {
        set_error("heif_context_alloc failed");
        return false;
    }
    heif_error err = heif_context_read_from_file(ctx.get(), path, nullptr);
    if (err.code != heif_error_Ok) {
        set_error("heif read failed for '%s': %s", path, heif_message(err.message));
        return false;
    }
    heif_image_handle* raw_handle = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    heif_handle_ptr handle(raw_handle);
    if (err.code != heif_error_Ok || !handle) {
        set_error("heif: no primary image in '%s'", path);
        return false;
    }
    const int handle_w = heif_image_handle_get_width(handle.get());
    const int handle_h = heif_image_handle_get_height(handle.get());
    if (handle_w < 1 || handle_h < 1) {
        set_error("heif: bad dimensions %dx%d", handle_w, handle_h);
        return false;
    }
    if (!pixels_allowed(handle_w, handle_h, opts)) return false;
    heif_take_profile(handle.get(), meta);
    heif_image* raw_image = nullptr;
    err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                            heif_chroma_interleaved_RGBA, nullptr);
    heif_image_ptr image(raw_image);
    if (err.code != heif_error_Ok || !image) {
        set_error("heif decode failed for '%s': %s", path, heif_message(err.message));
        return false;
    }
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane) {
        set_error("heif: no interleaved plane");
        return false;
    }
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The plane's own sizes replace the handle's from here on, and nothing
    // above guarantees them: sides below 1 are refused. The plane holds
    // 4-byte RGBA pixels, so a stride below 4 x W (stride / W of 3 or less)
    // cannot hold a row and would be read past its end; it is refused rather
    // than copied.
    if (w < 1 || h < 1 || static_cast<int64_t>(stride) < int64_t{4} * w) {
        set_error("heif: bad plane size %dx%d (stride %d)", w, h, stride);
        return false;
    }
    // stride / W > 3 holds here, so the alpha bytes are always examined.
    const bool alpha = rows_have_alpha(plane, stride, w, h, 4, 3);
    if (!picture_alloc(pic, w, h, alpha ? 4 : 3)) {
        set_error("out of memory");
        return false;
    }
    if (alpha)
        rows_pack(plane, stride, pic->pixels.get(), pic->row_bytes(), h);
    else
        rows_pack_rgb(plane, stride, pic->pixels.get(), static_cast<ptrdiff_t>(pic->row_bytes()), w, h);
    return true;
}

bool heif_identify(const char* path, const reader&, image_facts* facts)
{
    heif_setup();
    heif_ctx_ptr ctx(heif_context_alloc());
    heif_handle_ptr handle;
    if (ctx && heif_context_read_from_file(ctx.get(), path, nullptr).code == heif_error_Ok) {
        heif_image_handle* raw_handle = nullptr;
        const heif_error err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
        handle.reset(raw_handle);
        if (err.code != heif_error_Ok) handle.reset();
    }
    const int width = handle ? heif_image_handle_get_width(handle.get()) : 0;
    const int height = handle ? heif_image_handle_get_height(handle.get()) : 0;
    if (width == 0 || height == 0) {
        set_error("heif: cannot identify '%s'", path);
        return false;
    }
    // The picture is not decoded: channels and depth are what the decoder
    // would hand over.
    facts->width = width;
    facts->height = height;
    facts->channels = 3;
    facts->bit_depth = 8;
    facts->engine = "libheif";
    return true;
}

bool heif_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
               const convopts& opts, int64_t* bytes, picture* spent)
{
    heif_setup();
    const heif_compression_format format = heif_row_format(row);
    // AV1 codes at most 65536 per side, but libheif reads back no AVIF
    // wider or taller than 32768: such a file would be written and then be
    // unreadable.
    constexpr int32_t k_avif_side_max = 32768;
    if (format == heif_compression_AV1 && (pic.width > k_avif_side_max || pic.height > k_avif_side_max)) {
        set_error("picture too large for avif: %dx%d (at most %d per side)", pic.width, pic.height, k_avif_side_max);
        return false;
    }
    const char* name = heif_format_name(format);
    if (!heif_have_encoder_for_format(format)) {
        set_error("no %s encoder available in this libheif build", name);
        return false;
    }

    // Declared in acquisition order; the encoder and the image are released
    // by hand right after encoding, the handle and the context at the end.
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) {
        set_error("heif_context_alloc failed");
        return false;
    }

    const bool real_alpha = picture_real_alpha(pic);
    const heif_chroma chroma = real_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    // When libheif refuses the image or its plane without a text, "?" stands
    // in, as it does for the other libheif messages.
    heif_image_ptr image;
    {
        heif_image* made = nullptr;
        const heif_error err = heif_image_create(pic.width, pic.height, heif_colorspace_RGB, chroma, &made);
        image.reset(made);
        if (err.code != heif_error_Ok || !image) {
            set_error("heif_image_create failed: %s", heif_message(err.message));
            return false;
        }
    }
    {
        const heif_error err =
            heif_image_add_plane(image.get(), heif_channel_interleaved, pic.width, pic.height, 8);
        if (err.code != heif_error_Ok) {
            set_error("heif_image_add_plane failed: %s", heif_message(err.message));
            return false;
        }
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane) {  // a plane that was added but cannot be found counts as refused
        set_error("heif_image_add_plane failed: %s", "?");
        return false;
    }
    heif_copy_rows(pic, real_alpha, plane, stride);
    if (spent) spent->pixels.reset();
    heif_attach_profile(image.get(), format, opts, meta);

    heif_encoder_ptr encoder;
    {
        heif_encoder* got = nullptr;
        const heif_error err = heif_context_get_encoder_for_format(ctx.get(), format, &got);
        encoder.reset(got);
        if (err.code != heif_error_Ok || !encoder) {
            set_error("heif: cannot get %s encoder: %s", name,
                      heif_message(err.code != heif_error_Ok ? err.message : nullptr));
            return false;
        }
    }
    (void)heif_encoder_set_lossy_quality(encoder.get(), opts.quality);
    // AVIF keeps its 4:4:4 RGB coding, so libaom's lossless mode gives the
    // pixels back exactly; HEVC output is coded YCbCr 4:2:0 and has none.
    if (opts.lossless && format == heif_compression_AV1) (void)heif_encoder_set_lossless(encoder.get(), 1);
    if (format == heif_compression_AV1) (void)heif_encoder_set_parameter(encoder.get(), "chroma", "444");

    heif_handle_ptr handle;
    {
        heif_image_handle* made = nullptr;
        const heif_error err =
            heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, &made);
        handle.reset(made);
        encoder.reset();
        image.reset();
        if (err.code != heif_error_Ok) {
            set_error("heif encode failed: %s", heif_message(err.message));
            return false;
        }
    }

    // The stored block is a whole APP1 segment; libheif wants what follows
    // the marker, the length and "Exif\0\0".
    if (opts.keep_exif && meta.exif && meta.exif.len > 16 && handle)
        (void)heif_context_add_exif_metadata(ctx.get(), handle.get(), meta.exif.data.get() + 10,
                                             static_cast<int>(meta.exif.len - 10));
    return heif_write_checked(ctx.get(), out_path, bytes);
}

const char* heif_version() { return heif_get_version(); }

void heif_setup()
{
    static std::once_flag once;
    std::call_once(once, [] { (void)heif_init(nullptr); });
}
