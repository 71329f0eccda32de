/* Built by the tests target: the public header must be valid C99. */
#include "pixmill.h"

int pixmill_header_check_c(void);
int pixmill_header_check_c(void)
{
    const char *text = 0;
    return (int)(pixmill_file("a", "b", 0, &text) + pixmill_probe("a", &text) +
                 pixmill_batch("a", "b", "c", 0, 0) + pixmill_batch_status(0, &text)) +
           (pixmill_formats() != 0) + (pixmill_last_error() != 0) + (pixmill_version() != 0);
}
