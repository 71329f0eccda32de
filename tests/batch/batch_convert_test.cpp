// Jobs over real pictures: output names, the extension rule, options per
// file, existing and shared directories, and the byte total.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"
#include "support/image_io.h"

namespace {

// Starts a job, waits for it and returns its final status. A successful start returns the slot
// number itself. Waiting comes before the read, or the figures could be those of a job still
// running. The checks are EXPECT because ASSERT cannot be used in a function that returns a value,
// so a failed start is reported and the code still goes on to wait and read.
job_status run_job(const std::string& in, const std::string& out, const char* ext, int id,
                   const char* options = nullptr)
{
    EXPECT_EQ(pixmill_batch(in.c_str(), out.c_str(), ext, options, id), id);
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_TRUE(wait_job(id));
    return read_job_status(id);
}

// A fresh temporary folder with an empty input folder inside. The order of the members matters:
// they are initialised as declared, and in is built from dir. Most tests put the output folder
// beside in, so that listing one never shows the other.
struct input_dir {
    temp_dir dir;
    std::string in = dir.file("in");
    input_dir() { EXPECT_EQ(mkdir(in.c_str(), 0755), 0); }
};

TEST(BatchConvert, EachInputGivesOneOutputNamedFromItsStem)
{
    input_dir d;
    ASSERT_TRUE(write_png(d.in + "/a.png", 20, 10, 4, pattern_pixels(20, 10, 4, 120)));
    ASSERT_TRUE(write_jpeg(d.in + "/b.photo.jpg", 12, 8, 3, pattern_pixels(12, 8, 3)));
    const std::string out = d.dir.file("out");
    const job_status s = run_job(d.in, out, "webp", 2);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.done, 2);
    EXPECT_TRUE(s.failed.empty());
    // Just the last extension is replaced: a.png gives a.webp, and b.photo.jpg gives b.photo.webp.
    const decoded_image a = ff_read_image(out + "/a.webp");
    const decoded_image b = ff_read_image(out + "/b.photo.webp");
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.width, 20);
    EXPECT_EQ(b.width, 12);
    // The byte total must equal the sizes of the finished files on disk.
    EXPECT_EQ(s.bytes_out, file_size(out + "/a.webp") + file_size(out + "/b.photo.webp"));
}

// Entries that would write one output: the first in name order is
// converted, each later one is refused and named, nothing is overwritten.
TEST(BatchConvert, SameStemConvertsTheFirstAndRefusesTheOthers)
{
    input_dir d;
    // Name order is a.gif.png, a.jpg, a.png, b.png. The stem of a.gif.png is a.gif, so it clashes
    // with no other; a.jpg takes a.webp, and a.png, coming later, is refused.
    ASSERT_TRUE(write_png(d.in + "/a.png", 20, 10, 3, pattern_pixels(20, 10, 3)));
    ASSERT_TRUE(write_jpeg(d.in + "/a.jpg", 12, 8, 3, pattern_pixels(12, 8, 3)));
    ASSERT_TRUE(write_png(d.in + "/a.gif.png", 6, 4, 3, pattern_pixels(6, 4, 3)));
    ASSERT_TRUE(write_png(d.in + "/b.png", 6, 4, 3, pattern_pixels(6, 4, 3)));
    const std::string out = d.dir.file("out");
    const job_status s = run_job(d.in, out, "webp", 4);
    ASSERT_TRUE(s.parsed);
    // The refused entry counts as done as well, so done still reaches the number of inputs.
    EXPECT_EQ(s.done, 4);
    ASSERT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.failed[0].first, "a.png");
    EXPECT_EQ(s.failed[0].second, "same output name as 'a.jpg'");
    EXPECT_EQ(visible_names(out), (std::vector<std::string>{"a.gif.webp", "a.webp", "b.webp"}));
    // a.webp is a.jpg's picture, the first of the two in name order.
    const decoded_image back = ff_read_image(out + "/a.webp");
    EXPECT_EQ(back.width, 12);
    EXPECT_EQ(back.height, 8);
}

// "jpg" and ".jpg" name the same file; the extension reaches the encoder as
// written, so a capital one is refused there for every file.
TEST(BatchConvert, ExtensionWithOrWithoutDotAndCapitals)
{
    input_dir d;
    ASSERT_TRUE(write_png(d.in + "/p.png", 8, 6, 3, pattern_pixels(8, 6, 3)));
    for (const char* ext : {"jpg", ".jpg"}) {
        SCOPED_TRACE(ext);
        const std::string out = d.dir.file(std::string("out") + ext);
        const job_status s = run_job(d.in, out, ext, 5);
        ASSERT_TRUE(s.parsed);
        EXPECT_TRUE(s.failed.empty());
        EXPECT_EQ(visible_names(out), (std::vector<std::string>{"p.jpg"}));
        // FFmpeg's name for its JPEG codec is mjpeg.
        EXPECT_EQ(ff_read_image(out + "/p.jpg").codec, "mjpeg");
    }
    const std::string out = d.dir.file("upper");
    // The job itself starts and finishes; the bad extension shows up as a failure of the file, not
    // as a refused start.
    const job_status s = run_job(d.in, out, "PNG", 5);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.done, 1);
    ASSERT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.failed[0].first, "p.png");
    EXPECT_EQ(s.failed[0].second, "no ffmpeg encoder for .PNG (use heic/avif path)");
    EXPECT_FALSE(file_exists(out + "/p.PNG"));
}

TEST(BatchConvert, OptionsApplyToEveryFile)
{
    input_dir d;
    ASSERT_TRUE(write_png(d.in + "/wide.png", 40, 20, 3, pattern_pixels(40, 20, 3)));
    ASSERT_TRUE(write_png(d.in + "/tall.png", 20, 40, 3, pattern_pixels(20, 40, 3)));
    const std::string out = d.dir.file("out");
    // The options give the width alone, so the height follows the picture's shape: 40x20 becomes
    // 10x5 and 20x40 becomes 10x20. Two shapes show that the height is worked out for each file.
    const job_status s = run_job(d.in, out, "png", 6, "{\"width\":10}");
    ASSERT_TRUE(s.parsed);
    EXPECT_TRUE(s.failed.empty());
    const decoded_image wide = ff_read_image(out + "/wide.png");
    const decoded_image tall = ff_read_image(out + "/tall.png");
    EXPECT_EQ(wide.width, 10);
    EXPECT_EQ(wide.height, 5);
    EXPECT_EQ(tall.width, 10);
    EXPECT_EQ(tall.height, 20);
}

TEST(BatchConvert, ExistingOutputDirectoryIsUsedAndKeepsItsFiles)
{
    input_dir d;
    ASSERT_TRUE(write_png(d.in + "/a.png", 8, 6, 3, pattern_pixels(8, 6, 3)));
    const std::string out = d.dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // No input produces this name, so the job has no reason to touch the file or its content.
    ASSERT_TRUE(write_text(out + "/notes.txt", "mine"));
    const job_status s = run_job(d.in, out, "bmp", 7);
    ASSERT_TRUE(s.parsed);
    EXPECT_TRUE(s.failed.empty());
    EXPECT_TRUE(file_exists(out + "/a.bmp"));
    const bytes kept = read_file(out + "/notes.txt");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "mine");
}

// The listing is taken once, before the first conversion, so outputs
// written into the input directory are not converted again.
TEST(BatchConvert, OutputsWrittenIntoTheInputDirectoryAreNotTaken)
{
    input_dir d;
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(write_png(d.in + "/" + name, 8, 6, 3, pattern_pixels(8, 6, 3)));
    // Input and output are one folder here. Taking a new .tga as an input would raise the total
    // above 3.
    const job_status s = run_job(d.in, d.in, "tga", 8);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.done, 3);
    EXPECT_TRUE(s.failed.empty());
    // Three .png inputs and their three .tga outputs.
    EXPECT_EQ(visible_names(d.in).size(), 6u);
}

}  // namespace
