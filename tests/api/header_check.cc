// Built by the tests target: the public header must be valid C++ too.
#include "pixmill.h"

int pixmill_header_check_cxx();
int pixmill_header_check_cxx()
{
    const char* text = nullptr;
    static_assert(noexcept(pixmill_version()));
    return pixmill_file("a", "b", nullptr, &text) + pixmill_probe("a", &text) +
           (pixmill_formats() != nullptr);
}
