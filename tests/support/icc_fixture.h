// ICC profiles made in code with LittleCMS, from the colorimetry each
// colour space publishes, for the colour management tests.
#pragma once

#include <string>

#include "support/fixtures.h"

// CIE 1931 xy chromaticities of one RGB colour space.
struct rgb_space {
    double rx, ry, gx, gy, bx, by;  // primaries
    double wx, wy;                  // white
};

// The published colorimetry the tests rely on.
inline constexpr rgb_space k_space_srgb = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
inline constexpr rgb_space k_space_adobe_rgb = {0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.3127, 0.3290};
inline constexpr rgb_space k_space_display_p3 = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
inline constexpr rgb_space k_space_dci_p3 = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
inline constexpr rgb_space k_space_bt2020 = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};

// Decoding curves: encoded value in [0, 1] to linear light.
enum class tone { srgb, gamma, bt709 };
struct tone_curve {
    tone kind;
    double gamma;  // for tone::gamma
};
double tone_decode(const tone_curve& t, double v);
double srgb_encode(double linear);

// A saved RGB display profile with the given colorimetry and curve, and a
// description in English (set with cmsMLUsetASCII when it is plain ASCII,
// as wide characters otherwise), or none at all when desc is empty.
bytes make_rgb_profile(const rgb_space& s, const tone_curve& t, const std::wstring& desc);

// Adobe RGB (1998) and Display P3 under their usual names.
bytes make_adobe_rgb_profile();
bytes make_display_p3_profile();
// LittleCMS's own sRGB profile, saved.
bytes make_srgb_profile();
// An sRGB profile as vendors write it: a 1024-entry sampled curve.
bytes make_tabulated_srgb_profile();
// A CMYK output profile (a 2-point CMYK to Lab table), a grey profile and
// an RGB device link: parseable profiles that are not RGB source profiles.
bytes make_cmyk_profile();
bytes make_grey_profile();
bytes make_rgb_device_link();

// The reference conversion: LittleCMS in floating point from `profile` to
// its built-in sRGB, perceptual with black point compensation, each result
// rounded to 8 bits. rgb holds packed RGB triples.
bytes lcms_reference_to_srgb(const bytes& profile, const bytes& rgb);

// The textbook conversion, no colour management library involved: decode
// with the curve, the primaries' RGB to XYZ matrix, sRGB's XYZ to RGB
// matrix, clip, sRGB encoding. The white points must be the same (D65).
bytes analytic_to_srgb(const rgb_space& s, const tone_curve& t, const bytes& rgb);

// Display P3 with a private tag of `extra` bytes added, for profiles that
// need several JPEG segments; the header's size field stays true.
bytes make_large_profile(size_t extra);
