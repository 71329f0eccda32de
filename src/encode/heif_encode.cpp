// HEIC/HEIF (HEVC) and AVIF (AV1) output through libheif.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/handles.h"
#include "core/heif_util.h"
#include "encode/engines.h"

namespace {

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

// Writes the context to out_path. libheif's own file writer does not report a
// failed write, so the file is written and closed here and both are checked.
// A regular file that could not be written completely is removed, so that
// no truncated picture is left behind looking like a result; anything else
// (a device, a pipe) is left alone.
[[nodiscard]] int heif_write_checked(heif_context* ctx, const char* out_path)
{
    char reason[256];
    FILE* file = fopen(out_path, "wb");
    if (!file) {
        set_error("heif write failed: %s", strerror_r(errno, reason, sizeof reason));
        return 0;
    }
    struct stat st{};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    heif_file_sink sink{file, 0};
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = heif_sink_write;
    errno = 0;
    const heif_error err = heif_context_write(ctx, &writer, &sink);
    const int close_failed = fclose(file) != 0;
    const int close_errno = errno;
    if (err.code == heif_error_Ok && !close_failed) return 1;

    if (sink.write_errno)
        set_error("heif write failed: %s", strerror_r(sink.write_errno, reason, sizeof reason));
    else if (err.code != heif_error_Ok)
        set_error("heif write failed: %s", heif_message(err.message));
    else
        set_error("heif write failed: %s", strerror_r(close_errno ? close_errno : EIO, reason, sizeof reason));
    if (regular) (void)remove(out_path);
    return 0;
}

// Copies the packed source rows into the plane; the alpha bytes go along
// only when the plane has room for them.
void heif_copy_rows(const imgbuf* img, int real_alpha, uint8_t* plane, int stride)
{
    const size_t src_px = static_cast<size_t>(imgbuf_channels(img));
    const size_t width = static_cast<size_t>(img->width);
    const size_t src_row = width * src_px;
    for (int32_t y = 0; y < img->height; ++y) {
        const unsigned char* src = img->pixels + static_cast<size_t>(y) * src_row;
        uint8_t* dst = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        if (real_alpha || src_px == 3) {
            memcpy(dst, src, src_row);
            continue;
        }
        for (size_t x = 0; x < width; ++x, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
}

void heif_attach_nclx(heif_image* image, heif_color_primaries primaries,
                      heif_transfer_characteristics transfer)
{
    heif_nclx_ptr nclx(heif_nclx_color_profile_alloc());
    if (!nclx) return;
    nclx->color_primaries = primaries;
    nclx->transfer_characteristics = transfer;
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->full_range_flag = 1;
    (void)heif_image_set_nclx_color_profile(image, nclx.get());
}

// "keep" with a usable ICC profile carries it over unchanged; "display_p3"
// describes P3 primaries with the ST 428 transfer; everything else is sRGB.
void heif_attach_profile(heif_image* image, const convopts* opts, const imgbuf* meta)
{
    const char* wanted = opts->color_profile ? opts->color_profile : "";
    if (strcmp(wanted, "keep") == 0 && meta->icc && meta->icc_len > 4) {
        (void)heif_image_set_raw_color_profile(image, "rICC", meta->icc,
                                               static_cast<size_t>(meta->icc_len));
        return;
    }
    if (strcmp(wanted, "display_p3") == 0) {
        heif_attach_nclx(image, heif_color_primaries_SMPTE_RP_431_2,
                         heif_transfer_characteristic_SMPTE_ST_428_1);
        return;
    }
    heif_attach_nclx(image, heif_color_primaries_ITU_R_BT_709_5,
                     heif_transfer_characteristic_IEC_61966_2_1);
}

}  // namespace

int heif_encode(const imgbuf* img, const char* out_path, heif_compression_format format,
                const convopts* opts, const imgbuf* meta, int64_t* bytes_out)
{
    heif_init_once();
    const char* name = heif_format_name(format);
    if (!heif_have_encoder_for_format(format)) {
        set_error("no %s encoder available in this libheif build", name);
        return 0;
    }

    // Declared in acquisition order; the encoder and the image are released
    // by hand right after encoding, the handle and the context at the end.
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) {
        set_error("heif_context_alloc failed");
        return 0;
    }

    const int real_alpha = imgbuf_real_alpha(img);
    const heif_chroma chroma = real_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    // When libheif refuses the image or its plane without a text, "?" stands
    // in, as it does for the other libheif messages.
    heif_image_ptr image;
    {
        heif_image* made = nullptr;
        const heif_error err = heif_image_create(img->width, img->height, heif_colorspace_RGB, chroma, &made);
        image.reset(made);
        if (err.code != heif_error_Ok || !image) {
            set_error("heif_image_create failed: %s", heif_message(err.message));
            return 0;
        }
    }
    {
        const heif_error err =
            heif_image_add_plane(image.get(), heif_channel_interleaved, img->width, img->height, 8);
        if (err.code != heif_error_Ok) {
            set_error("heif_image_add_plane failed: %s", heif_message(err.message));
            return 0;
        }
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane) {  // a plane that was added but cannot be found counts as refused
        set_error("heif_image_add_plane failed: %s", "?");
        return 0;
    }
    heif_copy_rows(img, real_alpha, plane, stride);
    heif_attach_profile(image.get(), opts, meta);

    heif_encoder_ptr encoder;
    {
        heif_encoder* got = nullptr;
        const heif_error err = heif_context_get_encoder_for_format(ctx.get(), format, &got);
        encoder.reset(got);
        if (err.code != heif_error_Ok || !encoder) {
            set_error("heif: cannot get %s encoder: %s", name,
                      heif_message(err.code != heif_error_Ok ? err.message : nullptr));
            return 0;
        }
    }
    (void)heif_encoder_set_lossy_quality(encoder.get(), opts->quality);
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
            return 0;
        }
    }

    // The stored block is a whole APP1 segment; libheif wants what follows
    // the marker, the length and "Exif\0\0".
    if (opts->keep_exif && meta->exif && meta->exif_len > 16 && handle)
        (void)heif_context_add_exif_metadata(ctx.get(), handle.get(), meta->exif + 10,
                                             meta->exif_len - 10);

    if (!heif_write_checked(ctx.get(), out_path)) return 0;
    handle.reset();
    ctx.reset();

    struct stat st{};
    *bytes_out = stat(out_path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return 1;
}
