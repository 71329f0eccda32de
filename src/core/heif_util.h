#pragma once

// Initialises libheif once per process (thread-safe). Every use of libheif
// calls this first; the matching deinit is never called, because other
// threads may still be using libheif when a host unloads nothing.
void heif_init_once();

// libheif's message text, or "?" when it gave none.
inline const char* heif_message(const char* msg) { return msg && *msg ? msg : "?"; }
