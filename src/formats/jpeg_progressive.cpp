// Progressive JPEG: FFmpeg's JPEG encoder writes baseline files only, so a
// finished file is re-coded as progressive by libjpeg from its DCT
// coefficients, which loses nothing; every marker segment before the scan
// (EXIF, ICC profile, comments) is carried across.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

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
