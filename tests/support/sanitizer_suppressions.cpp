// The sanitizers read these hooks when they start; a build without the
// sanitizer in question never calls them.
//
// x265 3.5 (Debian) loses one parameter block (1168 bytes) in every
// x265_encoder_open, although libheif closes its encoder. x265 is built
// without frame pointers, so the fast unwinder sees only x265_malloc: the
// library is matched instead of the function.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

// x265 hands rows to its worker threads through its own lock-free atomic
// bitmaps, in code ThreadSanitizer does not instrument, so the handover of
// the encoder's own blocks looks like a race between x265's threads. No
// pixmill memory is involved: x265 reads libheif's image, into which the
// writer copied the rows. libjxl's thread-pool runner does the same with
// the encoder's own buffers (both sides of the report are inside libjxl,
// on blocks libjxl allocated).
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "race:libx265.so\nrace:libjxl.so\n";
}
