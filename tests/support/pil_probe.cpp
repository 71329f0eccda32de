/*
 * Runs Pillow in a separate Python process, using scripts that are written into the caller's
 * temporary directory before each run. Pixels, profile and EXIF travel in side files that share a
 * prefix, while the reader's scalar results come back as one line on standard output. The side
 * files have fixed names, so calls that share a directory must not overlap.
 */
#include "support/pil_probe.h"

#include <cstdio>
#include <cstdlib>

#include "support/tool_run.h"

namespace {

// Format, profile and orientation are taken before the transpose and conversion, because those
// return new images that no longer carry all of it. The size is printed afterwards, so it
// describes the .rgba file.
constexpr char k_read_script[] = R"(import sys
from PIL import Image, ImageOps
src, prefix, transpose = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
im = Image.open(src)
fmt = im.format
icc = im.info.get("icc_profile")
orientation = im.getexif().get(0x0112, 0)
frames = getattr(im, "n_frames", 1)
if transpose:
    im = ImageOps.exif_transpose(im)
im = im.convert("RGBA")
with open(prefix + ".rgba", "wb") as f:
    f.write(im.tobytes())
if icc is not None:
    with open(prefix + ".icc", "wb") as f:
        f.write(icc)
print(fmt, im.size[0], im.size[1], 1 if icc is not None else 0, orientation, frames)
)";

constexpr char k_write_script[] = R"(import sys
from PIL import Image
dst, fmt, w, h, prefix = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
with open(prefix + ".rgb", "rb") as f:
    im = Image.frombytes("RGB", (w, h), f.read())
kw = {}
try:
    with open(prefix + ".icc", "rb") as f:
        kw["icc_profile"] = f.read()
except FileNotFoundError:
    pass
try:
    with open(prefix + ".exif", "rb") as f:
        kw["exif"] = b"Exif\x00\x00" + f.read()
except FileNotFoundError:
    pass
if fmt == "WEBP":
    kw["lossless"] = True
im.save(dst, fmt, **kw)
)";

}  // namespace

pil_picture pil_read(const std::string& path, const temp_dir& dir, bool transpose)
{
    pil_picture p;
    const std::string script = dir.file("pil_read.py");
    const std::string prefix = dir.file("pil_out");
    // The script writes this file only when there is a profile, so one left by an earlier call
    // must go.
    remove((prefix + ".icc").c_str());
    if (!write_text(script, k_read_script)) return p;
    const cli_run r = run_tool(std::string(k_debian_python) + " " + sh_quote(script) + " " + sh_quote(path) + " " +
                                   sh_quote(prefix) + " " + (transpose ? "1" : "0"),
                               dir);
    if (r.status != 0) {
        p.error = r.err;
        return p;
    }
    char fmt[16] = {};
    int icc = 0;
    // The width 15 leaves room for the terminator in fmt. A complete line looks like "PNG 30 22 0
    // 1 1"; fewer than six fields is an error.
    if (sscanf(r.out.c_str(), "%15s %d %d %d %d %d", fmt, &p.width, &p.height, &icc, &p.orientation, &p.frames) != 6) {
        p.error = "unexpected output: " + r.out;
        return p;
    }
    p.format = fmt;
    p.has_icc = icc != 0;
    if (p.has_icc) p.icc = read_file(prefix + ".icc");
    p.rgba = read_file(prefix + ".rgba");
    p.ok = true;
    return p;
}

bool pil_write(const std::string& path, const temp_dir& dir, const char* format, int w, int h, const bytes& rgb,
               const bytes& icc, const bytes& exif)
{
    const std::string script = dir.file("pil_write.py");
    const std::string prefix = dir.file("pil_in");
    // The script embeds whichever side files it finds, so leftovers from an earlier call would end
    // up in a picture that asked for none.
    remove((prefix + ".icc").c_str());
    remove((prefix + ".exif").c_str());
    if (!write_text(script, k_write_script) || !write_file(prefix + ".rgb", rgb)) return false;
    if (!icc.empty() && !write_file(prefix + ".icc", icc)) return false;
    if (!exif.empty() && !write_file(prefix + ".exif", exif)) return false;
    // format goes in unquoted and so has to be a single plain word.
    const cli_run r = run_tool(std::string(k_debian_python) + " " + sh_quote(script) + " " + sh_quote(path) + " " +
                                   format + " " + std::to_string(w) + " " + std::to_string(h) + " " + sh_quote(prefix),
                               dir);
    return r.status == 0;
}
