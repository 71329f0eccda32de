// The per-thread error slot. The function that detects a failure writes the
// message; its callers pass the failure up without rewriting it.
#pragma once

inline constexpr int k_error_slot_size = 1024;

// Formats into the calling thread's slot, replacing its text; cut at 1023 bytes.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_error();
[[nodiscard]] bool error_is_empty();
[[nodiscard]] const char* error_text();
