#include "ops/hdr_tone.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// A mantissa m at exponent E is (m + 0.5) * 2^(E - 136): the format's
// (m + 0.5) / 256 * 2^(E - 128).
constexpr int k_exponent_bias = 136;

constexpr double k_lum[3] = {0.2126, 0.7152, 0.0722};  // Rec. 709 / sRGB primaries
constexpr double k_key = 0.18;
constexpr double k_log_delta = 1e-6;

// 2^(e - 136) for an exponent byte e of 1..255, built from its bits: every
// such power is a normal double, so this is exact and avoids a libm call a
// pixel.
inline double exponent_scale(int e)
{
    return std::bit_cast<double>(static_cast<uint64_t>(e - k_exponent_bias + 1023) << 52);
}

// The sRGB transfer curve from linear light, as a byte rounded half up;
// values at or above 1 give 255, at or below 0 (and NaN) give 0.
unsigned char srgb_byte(double v)
{
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::min(255, static_cast<int>(s * 255.0 + 0.5)));
}

// ---- Fixed exposure: one row of bytes per exponent ----

// A byte depends only on (exponent, mantissa); each row is built on the
// first pixel with its exponent, by whichever thread meets it first.
struct srgb_rows {
    std::once_flag once[256];
    std::atomic<bool> ready[256];
    unsigned char bytes[256][256];  // [exponent][mantissa]
};
srgb_rows g_srgb_rows;

void srgb_row_build(int e)
{
    unsigned char* row = g_srgb_rows.bytes[e];
    if (e == 0) {
        memset(row, 0, 256);
    } else {
        for (int m = 0; m < 256; ++m) row[m] = srgb_byte(std::ldexp(m + 0.5, e - k_exponent_bias));
    }
    g_srgb_rows.ready[e].store(true, std::memory_order_release);
}

inline const unsigned char* srgb_row(int e)
{
    if (!g_srgb_rows.ready[e].load(std::memory_order_acquire)) std::call_once(g_srgb_rows.once[e], srgb_row_build, e);
    return g_srgb_rows.bytes[e];
}

// ---- Any linear value: a coarse table corrected by exact thresholds ----

// code[i] is the byte of i / 4096; threshold[k] is the linear value from
// which the byte is k. A value's byte is its bucket's code, stepped up past
// the thresholds it reaches: at most one step, since the curve's slope never
// exceeds 3295 bytes per unit, under one byte per bucket.
constexpr int k_buckets = 4096;

struct srgb_encoder {
    unsigned char code[k_buckets];
    double threshold[257];  // [256] stays above every value, ending the steps
};

const srgb_encoder& encoder()
{
    static const srgb_encoder enc = [] {
        srgb_encoder e{};
        e.threshold[0] = 0.0;
        for (int k = 1; k < 256; ++k) {
            const double s = (k - 0.5) / 255.0;
            e.threshold[k] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        }
        e.threshold[256] = INFINITY;
        for (int i = 0; i < k_buckets; ++i) {
            // The code from the thresholds themselves, so that both agree.
            const double v = static_cast<double>(i) / k_buckets;
            int k = 0;
            while (k < 255 && v >= e.threshold[k + 1]) ++k;
            e.code[i] = static_cast<unsigned char>(k);
        }
        return e;
    }();
    return enc;
}

inline unsigned char encode(const srgb_encoder& e, double v)
{
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    const int k = e.code[static_cast<int>(v * k_buckets)];
    return static_cast<unsigned char>(k + (v >= e.threshold[k + 1]));
}

// ---- Log-average luminance ----

// log2 of a positive normal double from its exponent and a table over the
// top 10 bits of its mantissa (each entry the log of the slice's middle):
// within 0.0008 of the truth, plenty for an average over a picture.
constexpr int k_log_bits = 10;

const double* log2_table()
{
    static const auto table = [] {
        struct {
            double v[1 << k_log_bits];
        } t{};
        for (int i = 0; i < (1 << k_log_bits); ++i) t.v[i] = std::log2(1.0 + (i + 0.5) / (1 << k_log_bits));
        return t;
    }();
    return table.v;
}

inline double fast_log2(const double* table, double x)
{
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    return exponent + table[(bits >> (52 - k_log_bits)) & ((1u << k_log_bits) - 1)];
}

}  // namespace

void rgbe_scanline_srgb(const unsigned char* rgbe, int32_t width, unsigned char* rgb_out)
{
    for (int32_t i = 0; i < width; ++i, rgbe += 4, rgb_out += 3) {
        const unsigned char* row = srgb_row(rgbe[3]);
        rgb_out[0] = row[rgbe[0]];
        rgb_out[1] = row[rgbe[1]];
        rgb_out[2] = row[rgbe[2]];
    }
}

double rgbe_auto_exposure(const unsigned char* rgbe, size_t pixel_count)
{
    const double* table = log2_table();
    // Luminance of the mantissas alone, scaled by the exponent afterwards.
    double sum = 0;
    size_t lit = 0;
    for (size_t i = 0; i < pixel_count; ++i, rgbe += 4) {
        if (rgbe[3] == 0) continue;
        const double m = k_lum[0] * (rgbe[0] + 0.5) + k_lum[1] * (rgbe[1] + 0.5) + k_lum[2] * (rgbe[2] + 0.5);
        sum += fast_log2(table, k_log_delta + m * exponent_scale(rgbe[3]));
        ++lit;
    }
    if (lit == 0) return 1.0;
    const double log_average = std::exp2(sum / static_cast<double>(lit));
    const double exposure = k_key / log_average;
    return std::isfinite(exposure) && exposure > 0 ? exposure : 1.0;
}

void rgbe_scanline_auto(const unsigned char* rgbe, int32_t width, double exposure, unsigned char* rgb_out)
{
    const srgb_encoder& enc = encoder();
    constexpr double inv_white2 = 1.0 / (k_hdr_white * k_hdr_white);
    for (int32_t i = 0; i < width; ++i, rgbe += 4, rgb_out += 3) {
        if (rgbe[3] == 0) {
            rgb_out[0] = rgb_out[1] = rgb_out[2] = 0;
            continue;
        }
        const double f = exposure * exponent_scale(rgbe[3]);
        const double v[3] = {(rgbe[0] + 0.5) * f, (rgbe[1] + 0.5) * f, (rgbe[2] + 0.5) * f};
        // Capped so that the ratio below stays finite for any exposure; far
        // past the white point either way.
        const double lum = std::min(k_lum[0] * v[0] + k_lum[1] * v[1] + k_lum[2] * v[2], 1e30);
        if (!(lum > 0)) {
            rgb_out[0] = rgb_out[1] = rgb_out[2] = 0;
            continue;
        }
        // Ld / L for Ld = L (1 + L / W^2) / (1 + L).
        const double ratio = (1.0 + lum * inv_white2) / (1.0 + lum);
        for (int c = 0; c < 3; ++c) rgb_out[c] = encode(enc, v[c] * ratio);
    }
}
