// Extension handling, input routing and the table of accepted outputs.
#pragma once

inline constexpr int k_ext_size = 16;

inline constexpr const char* k_engine_raw = "raw";
inline constexpr const char* k_engine_heif = "heif";
inline constexpr const char* k_engine_rgbe = "rgbe";
inline constexpr const char* k_engine_ffmpeg = "ffmpeg";

// The text after the last '.' of the whole path (directories included), or
// "" when the path has none. Points into path.
[[nodiscard]] const char* path_ext(const char* path);

// Copies ext (null counts as "") into out, at most 15 bytes, lower-cased.
void lower_ext(const char* ext, char out[k_ext_size]);

// path_ext followed by lower_ext.
void path_lower_ext(const char* path, char out[k_ext_size]);

// One of the k_engine_* texts for a lower-case extension; never fails.
[[nodiscard]] const char* decode_engine_for_ext(const char* ext);

// Output extensions accepted by single-file conversion, null-terminated.
extern const char* const enc[];

[[nodiscard]] bool enc_accepts(const char* lower_ext);
