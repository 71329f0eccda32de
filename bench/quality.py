#!/usr/bin/python3
"""Picture-quality figures of pixmill beside libvips on the same inputs:
colour profiles, orientation, HEIC chroma, Radiance exposure, GIF palettes,
and how close the fast route (--fast) comes to the default path.

    bench/quality.py PIXMILL PHOTOS_DIR [SAMPLES...]

PIXMILL is the command (build/pixmill); PHOTOS_DIR holds the benchmark
photographs (mid.png, small.hdr: see bench/peers.sh); SAMPLES are real files
to try: a JPEG with an Adobe RGB profile, a HEIC with a Display P3 profile, a
JPEG with an EXIF orientation of 5 to 8. Needs vips (libvips-tools), gm
(graphicsmagick) and Pillow (python3-pil); the figures are computed with
vips's own statistics, so every tool is measured the same way.
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageCms

pixmill, photos = sys.argv[1], sys.argv[2]
samples = sys.argv[3:]
work = tempfile.mkdtemp(prefix="pixmill-quality-")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def out(name):
    return os.path.join(work, name)


def rgb_png(src, name):
    """src decoded by vips to 8-bit sRGB-numbered RGB without any transform."""
    dst = out(name)
    run("vips", "extract_band", src, dst, "0", "--n", "3")
    return dst


def band_psnr(a, b):
    """PSNR per band of a against b (same size), by vips."""
    diff = out("diff.v")
    run("vips", "subtract", a, b, diff)
    sq = out("sq.v")
    run("vips", "multiply", diff, diff, sq)
    subprocess.run(["vips", "stats", sq, out("stats.csv")], check=True)
    rows = [line.split("\t") for line in open(out("stats.csv")).read().strip().splitlines()]
    # Row 0 is all bands, rows 1.. one band each; column 4 is the mean.
    import math
    return [10 * math.log10(255 * 255 / max(float(r[4]), 1e-12)) for r in rows[1:4]]


def mean_of(path):
    return float(subprocess.run(["vips", "avg", path], check=True, capture_output=True, text=True).stdout)


def sides(path):
    with Image.open(path) as im:
        return im.size


def has_profile(path):
    with Image.open(path) as im:
        return bool(im.info.get("icc_profile"))


def fmt(values):
    return " / ".join(f"{v:.1f}" for v in values)


print(f"| case | tool | figure |\n|---|---|---|")

for s in samples:
    name = os.path.basename(s)
    low = name.lower()
    if low.endswith((".jpg", ".jpeg")):
        with Image.open(s) as im:
            icc = im.info.get("icc_profile")
            orientation = im.getexif().get(0x0112, 1)
        if icc:
            desc = ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(__import__("io").BytesIO(icc))).strip()
            ref = out("ref.png")
            with Image.open(s) as im:
                src_prof = ImageCms.ImageCmsProfile(__import__("io").BytesIO(icc))
                ImageCms.profileToProfile(im.convert("RGB"), src_prof, ImageCms.createProfile("sRGB"),
                                          renderingIntent=0).save(ref)
            for label, args in [("pixmill, C API default", ["--options", '{"auto_orient":0}', "--icc", "drop"]),
                                ("pixmill --icc srgb", ["--icc", "srgb", "--no-auto-orient"])]:
                o = out("p.png")
                run(pixmill, "convert", s, o, *args)
                print(f"| {name} ({desc}) → PNG, PSNR R/G/B against the sRGB rendering | {label} | "
                      f"{fmt(band_psnr(o, ref))} dB |")
            o = out("k.png")
            run(pixmill, "convert", s, o, "--no-auto-orient")
            print(f"| {name} → PNG | pixmill command (default) | profile kept: {has_profile(o)} |")
            v = out("v.png")
            run("vips", "icc_transform", s, v, "srgb", "--intent", "perceptual")
            print(f"| {name} → PNG, PSNR R/G/B against the sRGB rendering | vips icc_transform | "
                  f"{fmt(band_psnr(rgb_png(v, 'v3.png'), ref))} dB |")
            vk = out("vk.png")
            run("vips", "copy", s, vk)
            print(f"| {name} → PNG | vips copy | profile kept: {has_profile(vk)} |")
        if orientation > 1:
            for label, args in [("pixmill command (default)", []), ("pixmill, C API default", ["--no-auto-orient"])]:
                o = out("o.png")
                run(pixmill, "convert", s, o, *args)
                print(f"| {name} (orientation {orientation}) → PNG, sides | {label} | {sides(o)} |")
            v = out("vo.png")
            run("vips", "autorot", s, v)
            print(f"| {name} (orientation {orientation}) → PNG, sides | vips autorot | {sides(v)} |")
    elif low.endswith((".heic", ".heif")):
        v = out("vh.png")
        run("vips", "icc_transform", s, v, "srgb", "--intent", "perceptual")
        ref = rgb_png(v, "vh3.png")
        for label, args in [("pixmill, C API default", ["--icc", "drop"]), ("pixmill --icc srgb", ["--icc", "srgb"])]:
            o = out("h.png")
            run(pixmill, "convert", s, o, *args)
            print(f"| {name} → PNG, PSNR R/G/B against vips's sRGB rendering | {label} | {fmt(band_psnr(o, ref))} dB |")

mid = os.path.join(photos, "mid.png")
if os.path.exists(mid):
    src = out("src1024.png")
    run("vips", "resize", mid, src, str(1024 / 2725))
    src3 = rgb_png(src, "src1024_3.png")
    o = out("p.heic")
    run(pixmill, "convert", src3, o, "--quality", "80")
    run("vips", "copy", o, out("p_dec.png"))
    v = out("v.heic")
    run("vips", "heifsave", src3, v, "--Q", "80")
    run("vips", "copy", v, out("v_dec.png"))
    for label, dec, f in [("pixmill --quality 80", "p_dec.png", o), ("vips heifsave Q=80", "v_dec.png", v)]:
        print(f"| mid.png at 1024 wide → HEIC, PSNR R/G/B | {label} | {fmt(band_psnr(rgb_png(out(dec), dec + '3.png'), src3))} dB, "
              f"{os.path.getsize(f)} bytes |")
    mid3 = rgb_png(mid, "mid3.png")
    for label, cmd in [("pixmill (default palette)", [pixmill, "convert", mid3, out("g.gif")]),
                       ("pixmill --palette adaptive", [pixmill, "convert", mid3, out("g.gif"), "--palette", "adaptive"]),
                       ("pixmill --palette adaptive --dither",
                        [pixmill, "convert", mid3, out("g.gif"), "--palette", "adaptive", "--dither"]),
                       ("vips gifsave", ["vips", "gifsave", mid3, out("g.gif")]),
                       ("gm convert", ["gm", "convert", mid3, out("g.gif")])]:
        run(*cmd)
        dec = rgb_png(out("g.gif"), "g3.png")
        print(f"| mid.png (2725×2225) → GIF, PSNR R/G/B | {label} | {fmt(band_psnr(dec, mid3))} dB |")

hdr = os.path.join(photos, "small.hdr")
if os.path.exists(hdr):
    for label, args in [("pixmill (fixed curve)", []), ("pixmill --hdr srgb", ["--hdr", "srgb"]),
                        ("pixmill --hdr auto", ["--hdr", "auto"])]:
        o = out("hdr.png")
        run(pixmill, "convert", hdr, o, *args)
        print(f"| small.hdr → PNG, mean of 255 | {label} | {mean_of(o):.1f} |")
    v = out("vhdr.png")
    run("vips", "colourspace", hdr, v, "srgb")
    print(f"| small.hdr → PNG, mean of 255 | vips colourspace srgb | {mean_of(v):.1f} |")

# A 250-colour logo: exact round trip or not.
logo = out("logo.png")
im = Image.new("RGB", (160, 100))
px = im.load()
for y in range(100):
    for x in range(160):
        c = ((y // 5) * 32 + x // 5) % 250
        px[x, y] = (255, 2, 2) if c == 0 else ((c * 37) % 256, (c * 91) % 256, (c * 53 + 7) % 256)
im.save(logo)
for label, cmd in [("pixmill (default palette)", [pixmill, "convert", logo, out("l.gif")]),
                   ("pixmill --palette adaptive", [pixmill, "convert", logo, out("l.gif"), "--palette", "adaptive"]),
                   ("vips gifsave", ["vips", "gifsave", logo, out("l.gif")])]:
    run(*cmd)
    with Image.open(out("l.gif")) as g:
        got = g.convert("RGB")
        colours = len(got.getcolors(1 << 16) or [])
        exact = list(got.getdata()) == list(im.getdata())
    print(f"| 250-colour logo → GIF | {label} | {colours} colours, exact: {exact} |")

# The fast route against the default path on the photographs: both outputs
# decoded by vips and compared band by band, at high quality so that the
# encoder's own loss stays small beside the route's.
for name, ext, width, quality in [("big.jpg", "webp", 1024, 95), ("big.jpg", "webp", 2000, 95),
                                  ("big.jpg", "jpg", 160, 95), ("mid.jpg", "jpg", 720, 95),
                                  ("mid.jpg", "png", 1000, 80)]:
    src = os.path.join(photos, name)
    if not os.path.exists(src):
        continue
    usual, fast = out("usual." + ext), out("fast." + ext)
    run(pixmill, "convert", src, usual, "--width", str(width), "--quality", str(quality))
    run(pixmill, "convert", src, fast, "--width", str(width), "--quality", str(quality), "--fast")
    figures = band_psnr(rgb_png(fast, "fast_rgb.png"), rgb_png(usual, "usual_rgb.png"))
    print(f"| {name} → {width} wide {ext} q{quality}, PSNR R/G/B against the default path | pixmill --fast | "
          f"{fmt(figures)} dB |")
