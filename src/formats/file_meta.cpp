// Colour profiles and orientation that FFmpeg's decoders do not hand over
// (or not from every container): PNG's iCCP and eXIf chunks, WebP's ICCP
// and EXIF chunks, and the orientation tag of a TIFF file's first
// directory, read from the file after the pixels.
#include <cstdlib>

#include "core/error.h"
#include "core/file_io.h"
#include "formats/engines.h"
#include "ops/icc_chunks.h"
#include "ops/orient.h"

namespace {

// The same bound as the JPEG scan: metadata beyond it is not looked for.
constexpr size_t k_scan_max_size = 200u * 1024 * 1024;

using chunk_reader = int (*)(const unsigned char*, size_t, unsigned char**, size_t*);

// Keeps the profile a chunk reader finds, unless FFmpeg already gave one;
// a damaged chunk is passed over, as a decoder would.
void take_icc(const byte_block& file, chunk_reader read, metadata* meta)
{
    if (meta->icc) return;
    unsigned char* icc = nullptr;
    size_t len = 0;
    if (read(file.data.get(), file.len, &icc, &len) != chunk_found) return;
    meta->icc.data.reset(icc);
    meta->icc.len = len;
}

void take_orientation(const byte_block& file, chunk_reader read, metadata* meta)
{
    unsigned char* tiff = nullptr;
    size_t len = 0;
    if (read(file.data.get(), file.len, &tiff, &len) != chunk_found) return;
    malloc_ptr<unsigned char> hold(tiff);
    meta->orientation = exif_orientation(tiff, len);
}

}  // namespace

// The chunk readers may set a message for a damaged chunk; the picture
// decoded, so the message is not the caller's and is cleared.
void png_scan_metadata(const char* path, metadata* meta)
{
    byte_block file;
    if (!file_read_whole(path, 8, k_scan_max_size, &file)) return;
    take_icc(file, png_read_iccp, meta);
    take_orientation(file, png_read_exif, meta);
    clear_error();
}

void webp_scan_metadata(const char* path, metadata* meta)
{
    byte_block file;
    if (!file_read_whole(path, 12, k_scan_max_size, &file)) return;
    take_icc(file, webp_read_iccp, meta);
    take_orientation(file, webp_read_exif, meta);
    clear_error();
}

void tiff_scan_metadata(const char* path, metadata* meta)
{
    byte_block file;
    if (!file_read_whole(path, 8, k_scan_max_size, &file)) return;
    // A TIFF file is itself the structure an EXIF block has.
    meta->orientation = exif_orientation(file.data.get(), file.len);
}
