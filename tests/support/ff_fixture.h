// Picture files written in code through FFmpeg's own encoders and muxers,
// for tests that need a particular decoded pixel format.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"

// Encodes each entry of `frames` (packed RGBA, width*height*4 bytes, top row
// first) with `encoder` in pixel format `pix_fmt` and muxes them with
// `muxer` into the literal file `path`. The muxer must write through a file
// (image2pipe, webp, gif, nut, ...). "pal8" builds an exact palette of the
// picture's colours (at most 256), alpha kept per entry; any other pix_fmt
// is converted with libswscale. No frames at all writes a file that holds a
// video stream but no packets. false on any failure.
bool write_ff_frames(const std::string& path, const char* muxer, const char* encoder, const char* pix_fmt,
                     int width, int height, const std::vector<bytes>& frames);

// The common case: one picture.
// write_ff_image(p, "image2pipe", "png", "rgba", w, h, rgba) writes an RGBA PNG.
bool write_ff_image(const std::string& path, const char* muxer, const char* encoder, const char* pix_fmt,
                    int width, int height, const bytes& rgba);

// A NUT file with one video stream whose codec tag no decoder knows.
bool write_unknown_codec_video(const std::string& path);

// A valid 8 kHz mono 16-bit PCM WAV of `samples` silent samples, written
// byte by byte: a file FFmpeg opens that holds no video stream.
bool write_wav_silence(const std::string& path, int samples = 800);

// The name of the pixel format FFmpeg's decoder gives the first picture of
// path ("pal8", "bgra", ...), or "" when it cannot be decoded. Lets a test
// check that its fixture really exercises the layout it is about.
std::string ff_decoded_format(const std::string& path);

// Packed RGBA copy of RGB pixels with alpha 255, or RGB copy of RGBA pixels.
bytes rgb_to_rgba(const bytes& rgb);
bytes rgba_to_rgb(const bytes& rgba);
