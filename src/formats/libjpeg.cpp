// libjpeg, for two jobs FFmpeg's JPEG codec does not do.
//
// Progressive JPEG: FFmpeg's JPEG encoder writes baseline files only, so a
// finished file is re-coded as progressive by libjpeg from its DCT
// coefficients, which loses nothing; every marker segment before the scan
// (EXIF, ICC profile, comments) is carried across.
//
// Scaled decoding for the fast route: libjpeg reconstructs 1/2, 1/4 or 1/8
// of a picture's size from the coefficients with its reduced IDCTs, and its
// raw-data mode hands over the Y, Cb and Cr planes as they are coded.
#include "formats/libjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jpeglib.h>

#include "core/error.h"
#include "core/file_io.h"
#include "formats/jpeg_meta.h"

namespace {

constexpr size_t k_progressive_max = 512u * 1024 * 1024;

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back here. Nothing with a destructor lives between the setjmp and
// the calls that may jump.
struct jump_error {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void jump_error_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<jump_error*>(cinfo->err)->back, 1);
}

void quiet_message(j_common_ptr) {}

// A warning means damaged data that libjpeg would patch over; the fast
// route leaves such files to the usual decoder, which reports them its own
// way.
void warning_is_error(j_common_ptr cinfo, int level)
{
    if (level < 0) jump_error_exit(cinfo);
}

// Each progressive scan passes over the whole coefficient buffer; a file
// of thousands of tiny scans would take minutes. Real encoders write at
// most a few dozen.
constexpr int k_max_scans = 500;

void scan_limit(j_common_ptr cinfo)
{
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > k_max_scans) jump_error_exit(cinfo);
}

// Where each plane's rows start for the next call of jpeg_read_raw_data,
// and how many rows a call writes.
struct raw_rows {
    JSAMPROW rows[3][4 * DCTSIZE];
    JSAMPARRAY planes[3];
    int per_call[3];
};

// The planes of an open decoder in raw-data mode, read into out's block.
// Sets up the plane layout, then reads every iMCU row.
bool read_raw_planes(jpeg_decompress_struct* d, jpeg_planes* out, raw_rows* r)
{
    const int n = d->num_components;
    size_t offset[3] = {};
    size_t total = 0;
    const int mcu_rows = static_cast<int>((d->output_height + d->max_v_samp_factor * d->min_DCT_scaled_size - 1) /
                                          (d->max_v_samp_factor * d->min_DCT_scaled_size));
    for (int c = 0; c < n; ++c) {
        const jpeg_component_info& comp = d->comp_info[c];
        r->per_call[c] = comp.v_samp_factor * comp.DCT_scaled_size;
        if (r->per_call[c] > 4 * DCTSIZE) return false;
        // Whole blocks across, whole iMCU rows down: libjpeg writes both.
        const size_t stride = (static_cast<size_t>(comp.width_in_blocks) * comp.DCT_scaled_size + 63) & ~size_t{63};
        out->stride[c] = static_cast<int>(stride);
        offset[c] = total;
        total += stride * static_cast<size_t>(r->per_call[c]) * static_cast<size_t>(mcu_rows);
    }
    out->block.reset(pixel_memory(total + k_pixel_slack));
    if (!out->block) return false;
    // The rows and columns past the picture's edge, which libjpeg leaves
    // as they were, hold zeros rather than some earlier picture's bytes.
    memset(out->block.get(), 0, total + k_pixel_slack);
    for (int c = 0; c < n; ++c) {
        out->data[c] = out->block.get() + offset[c];
        r->planes[c] = r->rows[c];
    }
    for (int row = 0; d->output_scanline < d->output_height; ++row) {
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < r->per_call[c]; ++k)
                r->rows[c][k] = out->data[c] + (static_cast<size_t>(row) * r->per_call[c] + k) * out->stride[c];
        if (jpeg_read_raw_data(d, r->planes, static_cast<JDIMENSION>(d->max_v_samp_factor * d->min_DCT_scaled_size)) == 0)
            return false;
    }
    return true;
}

// Whether a three-component file is sampled in a way FFmpeg's planar
// layouts have: Cb and Cr at one sample per MCU, Y at one or two each way.
bool sampling_known(const jpeg_decompress_struct& d)
{
    const jpeg_component_info* c = d.comp_info;
    return c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 &&
           c[2].v_samp_factor == 1 && (c[0].h_samp_factor == 1 || c[0].h_samp_factor == 2) &&
           (c[0].v_samp_factor == 1 || c[0].v_samp_factor == 2);
}

// A chroma side against Y's as a shift: 0 when equal, 1 when half (rounded
// up), -1 otherwise. When scaling, libjpeg reconstructs subsampled chroma
// at a larger DCT size than Y where that spares upsampling, so a 4:2:0 file
// decoded at half size can give planes of one size.
int side_shift(JDIMENSION luma, JDIMENSION chroma)
{
    if (chroma == luma) return 0;
    if (chroma == (luma + 1) / 2) return 1;
    return -1;
}

// The body of jpeg_decode_planes. Nothing with a destructor lives between
// the setjmp and the calls that may jump; out's block is a member of a
// record the caller owns, released by the caller on failure.
bool decode_planes(const unsigned char* data, size_t len, int shift, int64_t max_pixels, jpeg_planes* out)
{
    jpeg_decompress_struct d{};
    jump_error err{};
    jpeg_progress_mgr progress{};
    raw_rows rows{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_error_exit;
    err.mgr.emit_message = warning_is_error;
    err.mgr.output_message = quiet_message;
    progress.progress_monitor = scan_limit;
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    d.progress = &progress;
    jpeg_mem_src(&d, data, static_cast<unsigned long>(len));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    const bool grey = d.jpeg_color_space == JCS_GRAYSCALE && d.num_components == 1;
    const bool ycc = d.jpeg_color_space == JCS_YCbCr && d.num_components == 3;
    if ((!grey && !ycc) || (ycc && !sampling_known(d)) || d.data_precision != 8 ||
        (max_pixels > 0 && int64_t{d.image_width} * d.image_height > max_pixels)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    d.raw_data_out = TRUE;
    d.out_color_space = d.jpeg_color_space;
    d.scale_num = 1;
    d.scale_denom = 1u << shift;
    d.dct_method = JDCT_ISLOW;
    if (!jpeg_start_decompress(&d)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    int h = 0, v = 0;
    if (ycc) {
        h = side_shift(d.comp_info[0].downsampled_width, d.comp_info[1].downsampled_width);
        v = side_shift(d.comp_info[0].downsampled_height, d.comp_info[1].downsampled_height);
    }
    if (h < 0 || v < 0 || !read_raw_planes(&d, out, &rows)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    out->count = d.num_components;
    out->width = static_cast<int32_t>(d.output_width);
    out->height = static_cast<int32_t>(d.output_height);
    out->chroma_h_shift = h;
    out->chroma_v_shift = v;
    (void)jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// in[0..n) re-coded as progressive into *out (from malloc) of *out_n bytes.
bool transcode(const unsigned char* in, size_t n, unsigned char** out, unsigned long* out_n)
{
    jpeg_decompress_struct src{};
    jpeg_compress_struct dst{};
    // One error manager for both sides: a failure in either jumps back here.
    jump_error err{};
    src.err = jpeg_std_error(&err.mgr);
    dst.err = &err.mgr;
    err.mgr.error_exit = jump_error_exit;
    err.mgr.output_message = quiet_message;
    *out = nullptr;
    *out_n = 0;
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&dst);
        jpeg_destroy_decompress(&src);
        free(*out);
        *out = nullptr;
        return false;
    }
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    jpeg_mem_src(&src, in, static_cast<unsigned long>(n));
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&src, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&src, JPEG_COM, 0xFFFF);
    (void)jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    jpeg_copy_critical_parameters(&src, &dst);
    jpeg_simple_progression(&dst);
    // The saved segments are written as they were, the JFIF one included.
    dst.write_JFIF_header = FALSE;
    dst.write_Adobe_marker = FALSE;
    jpeg_mem_dest(&dst, out, out_n);
    jpeg_write_coefficients(&dst, coefficients);
    for (jpeg_saved_marker_ptr m = src.marker_list; m; m = m->next)
        jpeg_write_marker(&dst, m->marker, m->data, m->data_length);
    jpeg_finish_compress(&dst);
    (void)jpeg_finish_decompress(&src);
    jpeg_destroy_compress(&dst);
    jpeg_destroy_decompress(&src);
    return true;
}

}  // namespace

bool jpeg_make_progressive(const char* path)
{
    byte_block file;
    if (!file_read_whole(path, 2, k_progressive_max, &file)) {
        set_error("cannot read back '%s'", path);
        return false;
    }
    unsigned char* out = nullptr;
    unsigned long out_n = 0;
    if (!transcode(file.data.get(), file.len, &out, &out_n)) {
        set_error("jpeg: cannot make '%s' progressive", path);
        return false;
    }
    malloc_ptr<unsigned char> hold(out);
    if (!file_replace(path, out, out_n)) {
        set_error("cannot write output '%s'", path);
        return false;
    }
    return true;
}

bool jpeg_decode_planes(const unsigned char* data, size_t len, int shift, int64_t max_pixels, jpeg_planes* out)
{
    if (shift < 0 || shift > 3 || len == 0) return false;
    jpeg_planes planes;
    if (!decode_planes(data, len, shift, max_pixels, &planes)) return false;
    *out = std::move(planes);
    return true;
}
