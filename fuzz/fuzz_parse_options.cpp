// The options JSON reader: any text, valid or not, must leave a record that
// honours the clamps, and reading the same text twice must change nothing.
// (A colour profile such as "\u0000b" is kept as a C string that reads
// empty; the writers take that for no profile, as they should.)
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/options.h"

namespace {

bool convopts_equal(const convopts& a, const convopts& b)
{
    if (a.quality != b.quality || a.resize != b.resize || a.width != b.width || a.height != b.height ||
        a.keep_exif != b.keep_exif || a.dpi != b.dpi)
        return false;
    if (!a.color_profile || !b.color_profile) return a.color_profile == b.color_profile;
    return strcmp(a.color_profile.get(), b.color_profile.get()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A C caller's string ends at its first NUL, so the text does too.
    const std::string text(reinterpret_cast<const char*>(data), size);

    convopts once;
    parse_options(text.c_str(), &once);
    if (once.quality < 1 || once.quality > 100) abort();
    if ((once.width > 0 || once.height > 0) && !once.resize) abort();

    convopts twice;
    parse_options(text.c_str(), &twice);
    parse_options(text.c_str(), &twice);
    if (!convopts_equal(once, twice)) abort();

    return 0;
}
