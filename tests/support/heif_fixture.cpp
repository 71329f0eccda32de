/*
 * Encodes packed RGB or RGBA pixels to a HEIF file and decodes such a file back to packed RGBA,
 * both by calling libheif directly. Writing goes from encoder settings through an image plane and
 * an encoded handle to the file; reading goes from the primary image handle to a decoded plane.
 * Each public function runs heif_setup before its first libheif call. Failures come back as false
 * or as an empty buffer.
 */
#include "support/heif_fixture.h"

#include <libheif/heif.h>

#include <cstring>

#include "formats/heif_common.h"

namespace {

heif_compression_format heif_fixture_format(heif_fixture_codec codec)
{
    return codec == heif_fixture_codec::hevc ? heif_compression_HEVC : heif_compression_AV1;
}

struct heif_options_deleter {
    void operator()(heif_encoding_options* p) const { heif_encoding_options_free(p); }
};

}  // namespace

bool heif_fixture_can_encode(heif_fixture_codec codec)
{
    heif_setup();
    return heif_have_encoder_for_format(heif_fixture_format(codec)) != 0;
}

bool write_heif_fixture(const std::string& path, heif_fixture_codec codec, int width, int height,
                        int channels, const bytes& pixels)
{
    heif_setup();
    // The byte count must match exactly, since the row copies below read from pixels without
    // another check: 24x16 RGBA needs 1536 bytes.
    if ((channels != 3 && channels != 4) || width < 1 || height < 1 ||
        pixels.size() != static_cast<size_t>(width) * height * channels)
        return false;

    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) return false;
    // libheif hands objects out through raw pointers; each is wrapped right after its call
    // succeeds, so that the early returns further down release it.
    heif_encoder* raw_encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_fixture_format(codec), &raw_encoder).code)
        return false;
    heif_encoder_ptr encoder(raw_encoder);
    if (heif_encoder_set_lossless(encoder.get(), 1).code) return false;
    if (heif_encoder_set_lossy_quality(encoder.get(), 100).code) return false;
    // Full chroma, so sharp colour edges survive; both plugins take "chroma".
    (void)heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");

    heif_image* raw_image = nullptr;
    const heif_chroma chroma = channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (heif_image_create(width, height, heif_colorspace_RGB, chroma, &raw_image).code) return false;
    heif_image_ptr image(raw_image);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8).code) return false;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return false;
    const size_t row = static_cast<size_t>(width) * channels;
    // The plane's rows may be padded, so the target advances by stride and the source by the
    // packed row, 72 bytes for 24 RGB pixels.
    for (int r = 0; r < height; ++r) memcpy(plane + static_cast<size_t>(r) * stride, pixels.data() + r * row, row);

    std::unique_ptr<heif_encoding_options, heif_options_deleter> options(heif_encoding_options_alloc());
    if (!options) return false;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &raw_handle).code)
        return false;
    heif_handle_ptr handle(raw_handle);
    // Encoding only adds the image to the context; the file is written here.
    return heif_context_write_to_file(ctx.get(), path.c_str()).code == heif_error_Ok;
}

bytes heif_fixture_decode_rgba(const std::string& path, int* width, int* height, int* stride_out)
{
    heif_setup();
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx || heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code) return {};
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code) return {};
    heif_handle_ptr handle(raw_handle);
    heif_image* raw_image = nullptr;
    // Asking for interleaved RGBA gives four bytes a pixel even when the file has no alpha, which
    // the copy below relies on.
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code)
        return {};
    heif_image_ptr image(raw_image);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return {};
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (w < 1 || h < 1) return {};
    bytes out(static_cast<size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r)
        memcpy(out.data() + static_cast<size_t>(r) * w * 4, plane + static_cast<size_t>(r) * stride,
               static_cast<size_t>(w) * 4);
    *width = w;
    *height = h;
    // Sizes and stride are stored only after the decode has succeeded; on failure the caller's
    // variables keep their old values.
    if (stride_out) *stride_out = stride;
    return out;
}
