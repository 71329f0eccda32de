// Quality mappings of the FFmpeg writer, exposed for their tests.
#pragma once

// The MJPEG quantiser scale for quality 1..100: 31 - ((q - 1) * 29) / 99,
// clamped to 2..31 (1 -> 31, 85 -> 7, 100 -> 2).
[[nodiscard]] int jpeg_qscale(int quality);

// The libjxl "distance" for quality 1..100 (0 is lossless), clamped to the
// encoder's range 0..15.
[[nodiscard]] double jxl_distance(int quality);
