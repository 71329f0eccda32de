/* The shared library's own translation unit in C: the public header must
 * stay plain C, and building the library proves it does. */
#include "pixmill.h"
