// LeakSanitizer reads this hook when it starts; without LeakSanitizer
// nothing calls it.
//
// x265 3.5 (Debian) loses one parameter block (1168 bytes) in every
// x265_encoder_open, although libheif closes its encoder. x265 is built
// without frame pointers, so the fast unwinder sees only x265_malloc: the
// library is matched instead of the function.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
