/* A program outside the project: makes a 6x4 picture, converts it to a
 * 3x2 PNG through the installed library, and checks the library's own
 * description of the output. Usage: consumer DIR */
#include <pixmill.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what)
{
    fprintf(stderr, "consumer: %s: %s\n", what, pixmill_last_error());
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer DIR\n");
        return 2;
    }
    char in[4096], out[4096];
    snprintf(in, sizeof in, "%s/made.ppm", argv[1]);
    snprintf(out, sizeof out, "%s/made.png", argv[1]);

    FILE *f = fopen(in, "wb");
    if (!f) return fail("cannot write the picture");
    fprintf(f, "P6\n6 4\n255\n");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const unsigned char px[3] = {(unsigned char)(x * 40), (unsigned char)(y * 60), 200};
            fwrite(px, 1, 3, f);
        }
    if (fclose(f) != 0) return fail("cannot write the picture");

    const char *result = NULL;
    if (!pixmill_file(in, out, "{\"width\":3}", &result)) return fail("pixmill_file");
    if (!strstr(result, "\"ok\":1") || !strstr(result, "\"width\":3") || !strstr(result, "\"height\":2")) {
        fprintf(stderr, "consumer: unexpected result %s\n", result);
        return 1;
    }
    const char *desc = NULL;
    if (!pixmill_probe(out, &desc)) return fail("pixmill_probe");
    if (!strstr(desc, "\"format\":\"png\"") || !strstr(desc, "\"width\":3") || !strstr(desc, "\"height\":2")) {
        fprintf(stderr, "consumer: unexpected description %s\n", desc);
        return 1;
    }
    printf("pixmill %s: %s\n", pixmill_version(), result);
    return 0;
}
