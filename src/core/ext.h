// File name extensions, the key every reader and writer is found by.
#pragma once

inline constexpr int k_ext_size = 16;

// The text after the last '.' of the whole path (directories included), or
// "" when the path has none. Points into path.
[[nodiscard]] const char* path_ext(const char* path);

// Copies ext (null counts as "") into out, at most 15 bytes, lower-cased.
void lower_ext(const char* ext, char out[k_ext_size]);

// path_ext followed by lower_ext.
void path_lower_ext(const char* path, char out[k_ext_size]);
