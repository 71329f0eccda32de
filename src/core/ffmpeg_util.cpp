/*
 * Prepares FFmpeg for local files: a one-time log setting, prefixed paths and restrictive open
 * options.
 */
#include "core/ffmpeg_util.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <cstring>
#include <mutex>

void ffmpeg_quiet_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
    });
}

char* ffmpeg_file_url(const char* path)
{
    static constexpr char prefix[] = "file:";
    size_t n = strlen(path);
    // sizeof prefix is 6, the five characters and the terminator, so "a.png" gets 6 + 5 = 11
    // bytes.
    char* url = static_cast<char*>(malloc(sizeof prefix + n));
    if (!url) return nullptr;
    memcpy(url, prefix, sizeof prefix - 1);
    memcpy(url + sizeof prefix - 1, path, n + 1);
    return url;
}

AVDictionary* ffmpeg_file_only_options()
{
    AVDictionary* d = nullptr;
    if (av_dict_set(&d, "protocol_whitelist", "file", 0) < 0 ||
        av_dict_set(&d, "pattern_type", "none", 0) < 0) {
        // The first entry may already be stored when the second fails, so the dictionary is freed.
        av_dict_free(&d);
        return nullptr;
    }
    return d;
}
