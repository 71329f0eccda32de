/*
 * pixmill: still-image conversion for 64-bit Linux.
 *
 * Seven plain C functions. Every argument is a path, a short text or an
 * integer; rich results come back as JSON text; a failing call returns 0 and
 * leaves a short lower-case message that pixmill_last_error() returns.
 *
 * Threads: every function may be called from any number of threads at once.
 * The error message and every returned JSON text belong to the calling
 * thread and stay valid until that thread's next call of the same function
 * (for pixmill_probe: the next successful probe of the same kind of file).
 * Returned texts are owned by pixmill; never free them.
 *
 * FFmpeg logging: pixmill prints nothing. FFmpeg's own log level is a
 * process-wide setting; if the host has not changed it from FFmpeg's
 * default by the time of its first pixmill call, pixmill lowers it to
 * "quiet" once. A host that sets the level itself (av_log_set_level) before
 * that first call keeps its own setting.
 */
#ifndef PIXMILL_H
#define PIXMILL_H

#include <stdint.h>

#if defined(__GNUC__)
#define PIXMILL_API __attribute__((visibility("default")))
#else
#define PIXMILL_API
#endif

#ifdef __cplusplus
#define PIXMILL_NOEXCEPT noexcept
#else
#define PIXMILL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Converts in_path into out_path; the output format follows out_path's
 * extension (case-insensitive): png jpg jpeg bmp tiff tif webp gif ico heic
 * heif avif tga targa jxl. options_json is NULL, "" or a JSON object with
 * "quality" (1..100, default 85), "width", "height", "resize", "keep_exif",
 * "dpi" (numbers; true/false count as 0) and "color_profile" ("keep" or
 * "display_p3"). Invalid JSON means all defaults.
 * Returns 1 on success; when result_out is not NULL it then receives
 * {"ok":1,"out":...,"bytes":...,"width":...,"height":...,"format":...,"ms":...}
 * (the whole text, never cut; left untouched when the text cannot be made,
 * for instance for an output path that is not UTF-8). Returns 0 on failure
 * with the message in pixmill_last_error(); result_out is then untouched.
 * "bytes" is the output file's size as a 64-bit integer.
 */
PIXMILL_API int32_t pixmill_file(const char *in_path, const char *out_path,
                                 const char *options_json,
                                 const char **result_out) PIXMILL_NOEXCEPT;

/*
 * Describes in_path without converting it. Camera RAW and HEIC/HEIF/AVIF
 * files are only identified; all others are decoded in full. On success
 * returns 1 and, when result_out is not NULL, stores a JSON object with
 * "format","width","height","channels","bit_depth","exif_present",
 * "color_profile","size_bytes","engine","make","model". "size_bytes" is the
 * file's full 64-bit size. The text lives in one of three buffers of the
 * calling thread (full decode, HEIF, RAW), each overwritten only by the
 * thread's next successful probe of that kind. Returns 0 on failure with
 * the message in pixmill_last_error(); result_out and the three buffers are
 * then untouched. 0 with an empty message means the description could not
 * be written (memory, or a text such as the extension that is not UTF-8).
 */
PIXMILL_API int32_t pixmill_probe(const char *in_path, const char **result_out) PIXMILL_NOEXCEPT;

/*
 * Lists what this build reads and writes, which outputs honour "quality",
 * and the FFmpeg, libheif and LibRaw versions, as JSON. Never fails, never
 * returns NULL, never touches the error message. The same address is
 * returned on every call of one thread; each call rewrites its text.
 */
PIXMILL_API const char *pixmill_formats(void) PIXMILL_NOEXCEPT;

/*
 * Starts converting every entry of in_dir into out_dir (created, mode 0755)
 * in the background, in job slot job_id (0..15). out_ext may carry a
 * leading '.'. options_json applies to every file (at most 1023 bytes are
 * kept). in_dir and out_dir longer than 1023 bytes are refused. Returns
 * job_id on success; 0 on failure with a message. A successful start of job 0 also
 * returns 0: tell it from a failure by pixmill_last_error() being "".
 */
PIXMILL_API int32_t pixmill_batch(const char *in_dir, const char *out_dir,
                                  const char *out_ext,
                                  const char *options_json, int32_t job_id) PIXMILL_NOEXCEPT;

/*
 * Reports a job slot as JSON:
 * {"done":N,"total":N,"state":"running"|"done","bytes_out":N,
 *  "failed":[{"file":...,"error":...},...]}
 * Returns 1 and stores the text when result_out is not NULL; 0 on failure.
 * A valid job_id that returns 0 with an empty message means the document
 * could not be made (memory, a name that is not UTF-8) or would reach
 * 16383 bytes.
 */
PIXMILL_API int32_t pixmill_batch_status(int32_t job_id,
                                         const char **result_out) PIXMILL_NOEXCEPT;

/* The calling thread's last message, "" after success; never NULL. */
PIXMILL_API const char *pixmill_last_error(void) PIXMILL_NOEXCEPT;

/* The library version, "1.0.0". */
PIXMILL_API const char *pixmill_version(void) PIXMILL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* PIXMILL_H */
