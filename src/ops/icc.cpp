/*
 * Brings RGB or RGBA pixels to sRGB in place through LittleCMS, starting either from an ICC
 * profile or from a pair of numeric codes for primaries and transfer. The two routes differ only
 * in the source profile, which is parsed from memory or built from the tables here; both then end
 * in transform_to_srgb. Sources that already are sRGB return before it, so their bytes never go
 * through a rounding conversion. Functions that use LittleCMS declare the log first, then the
 * context, then profiles and curves: destruction runs in reverse, so nothing outlives what it
 * points to.
 */
#include "ops/icc.h"

#include <lcms2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/error.h"
#include "core/options.h"
#include "core/picture.h"

namespace {

// The first message LittleCMS reports in a context: the cause, where later
// ones are consequences.
struct lcms_log {
    // Empty means nothing has been reported yet; longer messages are cut to 159 characters and the
    // terminator.
    char text[160];
};

// Called by LittleCMS during other calls, so it finds its log through the context's user data, set
// by context_open.
void lcms_log_error(cmsContext ctx, cmsUInt32Number, const char* text)
{
    auto* log = static_cast<lcms_log*>(cmsGetContextUserData(ctx));
    // A filled log is left alone, which is what keeps the first message.
    if (!log || log->text[0] || !text) return;
    snprintf(log->text, sizeof log->text, "%s", text);
    // Lowercased because callers put the text in parentheses in the middle of their own message.
    if (log->text[0] >= 'A' && log->text[0] <= 'Z') log->text[0] = static_cast<char>(log->text[0] - 'A' + 'a');
}

// The context must go last, as profiles and transforms opened in it still refer to it.
struct context_deleter {
    void operator()(cmsContext p) const { cmsDeleteContext(p); }
};
struct profile_deleter {
    void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
struct transform_deleter {
    void operator()(void* p) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(p)); }
};
struct curve_deleter {
    void operator()(cmsToneCurve* p) const { cmsFreeToneCurve(p); }
};
// cmsHPROFILE and cmsHTRANSFORM are void*.
using context_ptr = std::unique_ptr<std::remove_pointer_t<cmsContext>, context_deleter>;
using profile_ptr = std::unique_ptr<void, profile_deleter>;
using transform_ptr = std::unique_ptr<void, transform_deleter>;
using curve_ptr = std::unique_ptr<cmsToneCurve, curve_deleter>;

// A private context whose errors land in *log rather than in LittleCMS's
// process-wide handler.
context_ptr context_open(lcms_log* log)
{
    // Cleared before the context exists: lcms_log_error takes any text as an earlier message, and
    // callers test text[0] even when nothing was reported.
    log->text[0] = '\0';
    context_ptr ctx(cmsCreateContext(nullptr, log));
    if (ctx) cmsSetLogErrorHandlerTHR(ctx.get(), lcms_log_error);
    return ctx;
}

// LittleCMS takes 32-bit sizes; a profile can never be that large.
profile_ptr profile_open(cmsContext ctx, const unsigned char* icc, size_t len)
{
    // These cases return empty without a LittleCMS message, so the log stays blank and the caller
    // falls back to its own wording.
    if (!icc || len == 0 || len > UINT32_MAX) return profile_ptr();
    return profile_ptr(cmsOpenProfileFromMemTHR(ctx, icc, static_cast<cmsUInt32Number>(len)));
}

// Runs before any other work in both converters, so later code can rely on positive sides and on 3
// or 4 channels.
[[nodiscard]] bool picture_ok(const unsigned char* pixels, int32_t width, int32_t height, int channels)
{
    if (!pixels || width <= 0 || height <= 0 || (channels != 3 && channels != 4)) {
        set_error("icc: bad picture");
        return false;
    }
    return true;
}

// Converts in place, row by row: the 8-bit formats are the same on both
// sides, which LittleCMS allows in place. Without cmsFLAGS_COPY_ALPHA the
// fourth byte of an RGBA pixel is neither read nor written.
[[nodiscard]] bool transform_to_srgb(cmsContext ctx, cmsHPROFILE src, const lcms_log& log, unsigned char* pixels,
                                     int32_t width, int32_t height, int channels, const char* prefix)
{
    // Every failure return comes before the row loop, so a false result means that no pixel has
    // been written.
    profile_ptr srgb(cmsCreate_sRGBProfileTHR(ctx));
    if (!srgb) {
        set_error("%s: cannot make the srgb profile", prefix);
        return false;
    }
    // The fourth byte counts as an extra channel in TYPE_RGBA_8, so the colour transform still has
    // three channels on each side.
    const cmsUInt32Number format = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
    transform_ptr xform(cmsCreateTransformTHR(ctx, src, format, srgb.get(), format, INTENT_PERCEPTUAL,
                                              cmsFLAGS_BLACKPOINTCOMPENSATION));
    if (!xform) {
        // The log covers the whole life of the context, so the text may come from an earlier step,
        // such as parsing the profile.
        set_error("%s: unusable profile (%s)", prefix, log.text[0] ? log.text : "no transform to srgb");
        return false;
    }
    // Rows are packed without padding. Widened before multiplying, since offsets can pass 32 bits:
    // 30000 x 30000 RGB pixels take 2.7e9 bytes.
    const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
    for (int32_t y = 0; y < height; ++y) {
        unsigned char* line = pixels + static_cast<size_t>(y) * row;
        // The last argument counts pixels, not bytes.
        cmsDoTransform(xform.get(), line, line, static_cast<cmsUInt32Number>(width));
    }
    return true;
}

// Only wording for an error message. The caller has already ruled out RGB, so the default covers
// the remaining spaces.
const char* colour_space_name(cmsColorSpaceSignature cs)
{
    switch (cs) {
    case cmsSigCmykData: return "cmyk";
    case cmsSigGrayData: return "grey";
    case cmsSigLabData: return "lab";
    case cmsSigXYZData: return "xyz";
    case cmsSigYCbCrData: return "ycbcr";
    case cmsSigCmyData: return "cmy";
    case cmsSigHsvData: return "hsv";
    case cmsSigHlsData: return "hls";
    default: return "not rgb";
    }
}

// sRGB's decoding curve, the reference for icc_is_srgb.
double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A null pointer, which is what a missing tag reads as, counts as not near, and so does a NaN in
// any component.
[[nodiscard]] bool xyz_near(const cmsCIEXYZ* a, const cmsCIEXYZ* b)
{
    constexpr double tol = 0.0025;
    return a && b && std::fabs(a->X - b->X) <= tol && std::fabs(a->Y - b->Y) <= tol && std::fabs(a->Z - b->Z) <= tol;
}

// Samples 65 evenly spaced points, both ends included, and rejects on the first that is off by
// more than half a level. A pure 2.2 gamma already fails at v = 1/64: it decodes to about
// 0.000106, which encodes to 0.0014 where 0.0156 is wanted.
[[nodiscard]] bool curve_is_srgb(const cmsToneCurve* curve)
{
    if (!curve) return false;
    constexpr int steps = 64;
    for (int i = 0; i <= steps; ++i) {
        const double v = static_cast<double>(i) / steps;
        const double got = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v));
        // Compared in the encoded domain, where a level is 1/255.
        const double want = srgb_to_linear(v);
        // Small and negative values take the linear branch, so pow gets no negative base.
        const double enc_got = got <= 0.0031308 ? got * 12.92 : 1.055 * std::pow(got, 1 / 2.4) - 0.055;
        const double enc_want = want <= 0.0031308 ? want * 12.92 : 1.055 * std::pow(want, 1 / 2.4) - 0.055;
        // Written as a negated <= so that a NaN from the curve is rejected too.
        if (!(std::fabs(enc_got - enc_want) <= 0.5 / 255)) return false;
    }
    return true;
}

// False also covers "could not tell", such as when the reference profile cannot be made;
// icc_to_srgb then simply runs the normal conversion.
[[nodiscard]] bool profile_is_srgb(cmsContext ctx, cmsHPROFILE h)
{
    if (cmsGetColorSpace(h) != cmsSigRgbData || cmsGetPCS(h) != cmsSigXYZData) return false;
    if (!cmsIsMatrixShaper(h)) return false;
    // Taking the reference colorants from LittleCMS's own sRGB profile puts both sides in the same
    // D50-adapted form, so no constants are needed here.
    profile_ptr ref(cmsCreate_sRGBProfileTHR(ctx));
    if (!ref) return false;
    constexpr cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    // Pointers from cmsReadTag belong to their profile: they must not be freed, and ref has to
    // stay open through this loop.
    for (const cmsTagSignature sig : colorants) {
        if (!xyz_near(static_cast<const cmsCIEXYZ*>(cmsReadTag(h, sig)),
                      static_cast<const cmsCIEXYZ*>(cmsReadTag(ref.get(), sig))))
            return false;
    }
    constexpr cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (const cmsTagSignature sig : curves)
        if (!curve_is_srgb(static_cast<const cmsToneCurve*>(cmsReadTag(h, sig)))) return false;
    return true;
}

// Chromaticities are x, y with Y fixed at 1; code is the key primaries_find looks for.
struct nclx_primaries {
    int code;
    cmsCIExyY red, green, blue, white;
};

constexpr cmsCIExyY k_d65 = {0.3127, 0.3290, 1.0};
constexpr cmsCIExyY k_illuminant_c = {0.310, 0.316, 1.0};
constexpr cmsCIExyY k_dci_white = {0.314, 0.351, 1.0};

// The codes have gaps, so the table is searched by code and never indexed. Code 2 has no row,
// because primaries_find replaces it first.
constexpr nclx_primaries k_primaries[] = {
    {1, {0.640, 0.330, 1}, {0.300, 0.600, 1}, {0.150, 0.060, 1}, k_d65},          // BT.709
    {4, {0.670, 0.330, 1}, {0.210, 0.710, 1}, {0.140, 0.080, 1}, k_illuminant_c}, // BT.470 M
    {5, {0.640, 0.330, 1}, {0.290, 0.600, 1}, {0.150, 0.060, 1}, k_d65},          // BT.470 BG
    {6, {0.630, 0.340, 1}, {0.310, 0.595, 1}, {0.155, 0.070, 1}, k_d65},          // BT.601 525
    {7, {0.630, 0.340, 1}, {0.310, 0.595, 1}, {0.155, 0.070, 1}, k_d65},          // SMPTE 240M
    {8, {0.681, 0.319, 1}, {0.243, 0.692, 1}, {0.145, 0.049, 1}, k_illuminant_c}, // generic film
    {9, {0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}, k_d65},          // BT.2020
    {11, {0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}, k_dci_white},   // DCI-P3
    {12, {0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}, k_d65},         // Display P3
    {22, {0.630, 0.340, 1}, {0.295, 0.605, 1}, {0.155, 0.077, 1}, k_d65},         // EBU 3213-E
};

// Decoding curves as LittleCMS parametric curves: type 1 is Y = X^g, type 4
// is Y = (aX + b)^g for X >= d and Y = cX below, params {g, a, b, c, d}.
struct nclx_transfer {
    // The type decides how many params LittleCMS reads: one for type 1, five for type 4. A type 4
    // row pointing at a one-element array would be read past its end.
    int code;
    int type;
    const double* params;
};

// V = 1.099 L^0.45 - 0.099 above L = 0.018, 4.5 L below, inverted.
constexpr double k_bt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 4.5 * 0.018};
// BT.2020 at 10 and 12 bits: the same curve with more exact constants.
constexpr double k_bt2020[5] = {1 / 0.45, 1 / 1.09929682680944, 0.09929682680944 / 1.09929682680944, 1 / 4.5,
                                4.5 * 0.018053968510807};
// The last value is the break on the encoded side, hence the product: 4.0 * 0.0228 = 0.0912.
constexpr double k_smpte240[5] = {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 4.0 * 0.0228};
// Here 0.04045 is already an encoded value, so it needs no scaling by the linear slope.
constexpr double k_srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
constexpr double k_gamma22[1] = {2.2};
constexpr double k_gamma28[1] = {2.8};
constexpr double k_linear[1] = {1.0};

// Several codes share one curve; adding a code means adding a row whose type fits its parameter
// array.
constexpr nclx_transfer k_transfers[] = {
    {1, 4, k_bt709},     {4, 1, k_gamma22}, {5, 1, k_gamma28}, {6, 4, k_bt709},
    {7, 4, k_smpte240},  {8, 1, k_linear},
    // IEC 61966-2-4 and BT.1361 differ from BT.709 only outside [0, 1].
    {11, 4, k_bt709},    {12, 4, k_bt709},  {13, 4, k_srgb},   {14, 4, k_bt2020},
    {15, 4, k_bt2020},
};

// Both lookups and nclx_is_srgb must treat this code alike, or an unspecified value would convert
// differently from the default it stands for.
constexpr int k_unspecified = 2;
constexpr int k_primaries_bt709 = 1;
constexpr int k_transfer_srgb = 13;

// Returns a pointer into the static table, never to be freed, or null for a code without a row.
const nclx_primaries* primaries_find(int code)
{
    if (code == k_unspecified) code = k_primaries_bt709;
    for (const auto& p : k_primaries)
        if (p.code == code) return &p;
    return nullptr;
}

// Same scheme as primaries_find but with the sRGB curve as default, so 2 finds row 13 while 16
// finds nothing.
const nclx_transfer* transfer_find(int code)
{
    if (code == k_unspecified) code = k_transfer_srgb;
    for (const auto& t : k_transfers)
        if (t.code == code) return &t;
    return nullptr;
}

// UTF-8 for one code point; U+FFFD stands in for what is not a scalar value.
size_t utf8_encode(uint32_t c, char out[4])
{
    // One lower bound serves both bad ranges: surrogates D800 to DFFF and values above 10FFFF.
    // E000 to 10FFFF pass.
    if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    // U+00E9 gives C3 A9: the top bits 3 go into the lead byte and the low six bits, 29, into the
    // second.
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    // The replacement character itself takes this path and becomes EF BF BD.
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    // The check at the top limits c to 10FFFF, so the lead byte is at most F4.
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

bool icc_to_srgb(unsigned char* pixels, int32_t width, int32_t height, int channels, const unsigned char* icc,
                 size_t icc_len)
{
    if (!picture_ok(pixels, width, height, channels)) return false;
    lcms_log log;
    context_ptr ctx = context_open(&log);
    if (!ctx) {
        set_error("icc: out of memory");
        return false;
    }
    profile_ptr src = profile_open(ctx.get(), icc, icc_len);
    if (!src) {
        set_error("icc: unusable profile (%s)", log.text[0] ? log.text : "cannot be parsed");
        return false;
    }
    const cmsColorSpaceSignature cs = cmsGetColorSpace(src.get());
    if (cs != cmsSigRgbData) {
        set_error("icc: unusable profile (%s)", colour_space_name(cs));
        return false;
    }
    const cmsProfileClassSignature cls = cmsGetDeviceClass(src.get());
    // A device link can have RGB as its input space and so pass the test above; these classes do
    // not describe a device's colours and need their own refusal.
    if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass) {
        set_error("icc: unusable profile (%s)", cls == cmsSigLinkClass ? "device link"
                                                : cls == cmsSigAbstractClass ? "abstract profile"
                                                                             : "named colours");
        return false;
    }
    // Skipping the transform keeps the bytes identical, where a round trip could shift some by a
    // level.
    if (profile_is_srgb(ctx.get(), src.get())) return true;
    return transform_to_srgb(ctx.get(), src.get(), log, pixels, width, height, channels, "icc");
}

bool nclx_is_srgb(int primaries, int transfer)
{
    return (primaries == k_primaries_bt709 || primaries == k_unspecified) &&
           (transfer == k_transfer_srgb || transfer == k_unspecified);
}

bool nclx_to_srgb(unsigned char* pixels, int32_t width, int32_t height, int channels, int primaries, int transfer)
{
    if (!picture_ok(pixels, width, height, channels)) return false;
    // Both lookups come before the sRGB shortcut and before any LittleCMS work, so an unsupported
    // code is reported by number at little cost.
    const nclx_primaries* prim = primaries_find(primaries);
    if (!prim) {
        set_error("nclx: colour primaries %d not supported", primaries);
        return false;
    }
    const nclx_transfer* trc = transfer_find(transfer);
    if (!trc) {
        set_error("nclx: transfer characteristics %d not supported", transfer);
        return false;
    }
    if (nclx_is_srgb(primaries, transfer)) return true;

    lcms_log log;
    context_ptr ctx = context_open(&log);
    if (!ctx) {
        set_error("nclx: out of memory");
        return false;
    }
    curve_ptr curve(cmsBuildParametricToneCurve(ctx.get(), trc->type, trc->params));
    if (!curve) {
        set_error("nclx: cannot build the tone curve");
        return false;
    }
    // One curve fills all three slots; curve stays its only owner and frees it once.
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    const cmsCIExyYTRIPLE triple = {prim->red, prim->green, prim->blue};
    profile_ptr src(cmsCreateRGBProfileTHR(ctx.get(), &prim->white, &triple, curves));
    if (!src) {
        set_error("nclx: cannot build the profile (%s)", log.text[0] ? log.text : "littlecms refused it");
        return false;
    }
    return transform_to_srgb(ctx.get(), src.get(), log, pixels, width, height, channels, "nclx");
}

size_t icc_description(const unsigned char* icc, size_t len, char* out, size_t out_size)
{
    if (!out || out_size == 0) return 0;
    // Terminated up front, so every early return below leaves an empty string.
    out[0] = '\0';
    lcms_log log;
    context_ptr ctx = context_open(&log);
    if (!ctx) return 0;
    profile_ptr h = profile_open(ctx.get(), icc, len);
    if (!h) return 0;
    // The wide form, since the ASCII one drops every character beyond 7 bits.
    const cmsUInt32Number bytes = cmsGetProfileInfo(h.get(), cmsInfoDescription, "en", "US", nullptr, 0);
    // The first call only asks for the size in bytes; less than one wide character means no text.
    if (bytes < sizeof(wchar_t)) return 0;
    const size_t count = bytes / sizeof(wchar_t);
    // The nothrow form lets an allocation failure end in the same 0 as the other failures rather
    // than an exception.
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[count]);
    if (!wide) return 0;
    if (cmsGetProfileInfo(h.get(), cmsInfoDescription, "en", "US", wide.get(), bytes) == 0) return 0;
    size_t used = 0;
    // Bounded by count as well as by the terminator, so the loop stays inside the buffer either
    // way.
    for (size_t i = 0; i < count && wide[i] != 0; ++i) {
        char enc[4];
        const size_t n = utf8_encode(static_cast<uint32_t>(wide[i]), enc);
        // Stops before a character that does not fit whole. With out_size 4, "ab" followed by a
        // two-byte character would need 4 of the 3 usable bytes, so the result is "ab". The
        // subtraction cannot wrap, as out_size is at least 1 here.
        if (used + n > out_size - 1) break;
        memcpy(out + used, enc, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

bool icc_is_srgb(const unsigned char* icc, size_t len)
{
    // Needed by context_open but not read: failures show only as false.
    lcms_log log;
    context_ptr ctx = context_open(&log);
    if (!ctx) return false;
    profile_ptr h = profile_open(ctx.get(), icc, len);
    return h && profile_is_srgb(ctx.get(), h.get());
}

// An ICC profile takes precedence and the nclx codes are then ignored. Without a profile,
// nclx_primaries 0 means there is no description, which counts as converted with nothing to do.
void picture_apply_icc_option(const convopts& opts, picture* pic, metadata* meta)
{
    if (opts.icc == icc_mode::srgb) {
        const bool converted =
            meta->icc ? icc_to_srgb(pic->pixels.get(), pic->width, pic->height, pic->channels, meta->icc.data.get(),
                                    meta->icc.len)
                      : (!meta->nclx_primaries || nclx_to_srgb(pic->pixels.get(), pic->width, pic->height,
                                                               pic->channels, meta->nclx_primaries,
                                                               meta->nclx_transfer));
        // The caller is told nothing of a failed conversion, so the message it set must not linger
        // as if an error were pending.
        if (!converted) clear_error();
    }
    // Has to follow the conversion, which reads these fields. It runs whether or not that
    // succeeded, so after a failure the pixels keep their values but lose their profile.
    if (opts.icc == icc_mode::srgb || opts.icc == icc_mode::drop) {
        meta->icc = {};
        meta->nclx_primaries = 0;
        meta->nclx_transfer = 0;
        meta->color_profile[0] = '\0';
    }
}
