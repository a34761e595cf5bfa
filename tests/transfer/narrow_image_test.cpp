// NarrowImage: the export as callers load it, and the shrinking attempts it
// makes. Pictures are made on the spot with Qt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QRandomGenerator>
#include <filesystem>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/support/test_env.h"
#include "transfer/Turvex.h"
#include "transfer/convert/narrow_image.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using transfer::narrowImage;

// Noise does not compress: the encoded size follows the pixel count.
QImage noisePicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // The fixed seed 7 gives the same noise on every run; OR-ing in 0xff000000 keeps every pixel
  // opaque.
  QRandomGenerator random(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, random.generate() | 0xff000000u);
  return image;
}

fs::path savePicture(const TempDir& dir, const std::string& name, const QImage& image) {
  const fs::path path = dir / name;
  // Qt picks the encoding from the file's extension.
  EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
  return path;
}

// Prefix checks for the JPEG and PNG signatures: rfind at position 0 matches only at the start.
bool isJpeg(const std::string& bytes) { return bytes.rfind("\xff\xd8\xff", 0) == 0; }
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n", 0) == 0; }

class NarrowImageTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test loads the library from the build tree and looks up its exported narrowing
    // function; both must succeed before the test body runs.
    ASSERT_TRUE(turvex_.open((libDir() / TURVEX_LIBRARY).string())) << turvex_.error();
    narrow_ = turvex_.function<TurvexNarrowImageFn>(TURVEX_NARROW_IMAGE);
    ASSERT_NE(narrow_, nullptr);
  }
  int narrow(const fs::path& source, int limit, const fs::path& destination) {
    // Calls the exported entry point, which returns 1 on success and 0 on failure.
    return narrow_(source.string(), limit, destination.string());
  }
  static std::int64_t length(const fs::path& path) { return static_cast<std::int64_t>(fs::file_size(path)); }

  TempDir dir_;
  DynamicLibrary turvex_;
  TurvexNarrowImageFn narrow_ = nullptr;
};

TEST_F(NarrowImageTest, SmallSourceIsStoredInTheDestinationsFormat) {
  const fs::path source = savePicture(dir_, "small.bmp", noisePicture(40, 30));
  // A limit one byte above the source's length lets the picture through unshrunk, written in the
  // destination's format; the extension is matched without case, so "out.JPG" gives JPEG.
  const int limit = static_cast<int>(length(source)) + 1;
  struct Case {
    const char* name;
    bool (*is)(const std::string&);
  };
  for (const Case& c : {Case{"out.png", isPng}, Case{"out.JPG", isJpeg}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(narrow(source, limit, dir_ / c.name), 1);
    EXPECT_TRUE(c.is(readFile(dir_ / c.name)));
    EXPECT_EQ(QImage(QString::fromStdString((dir_ / c.name).string())).size(), QSize(40, 30));
  }
}

TEST_F(NarrowImageTest, SourceAsLongAsTheLimitIsShrunkToJpegWhateverTheExtension) {
  const fs::path source = savePicture(dir_, "pic.png", noisePicture(100, 50));
  // A limit equal to the length counts as too long. The 100 × 50 picture is shrunk, and its first
  // attempt, 90 × 45, is stored as JPEG despite the .png name.
  ASSERT_EQ(narrow(source, static_cast<int>(length(source)), dir_ / "out.png"), 1);
  const std::string stored = readFile(dir_ / "out.png");
  EXPECT_TRUE(isJpeg(stored));
  EXPECT_LT(static_cast<std::int64_t>(stored.size()), length(source));
  EXPECT_EQ(QImage(QString::fromStdString((dir_ / "out.png").string())).size(), QSize(90, 45));
}

TEST_F(NarrowImageTest, AttemptsGoDownByTenthsToOnePixelAndFailBelowALimitOfZero) {
  const fs::path source = savePicture(dir_, "pic.png", noisePicture(100, 50));
  writeFile(dir_ / "out.jpg", "earlier");
  std::vector<QSize> attempts;
  EXPECT_FALSE(narrowImage(source, 0, dir_ / "out.jpg", [&](QSize size) { attempts.push_back(size); }));
  // With a limit of 0 nothing fits. Each attempt takes another tenth of the original sides (90 ×
  // 45 down to 10 × 5), then a last try at 1 × 1, and all fail.
  EXPECT_EQ(attempts, (std::vector<QSize>{{90, 45}, {80, 40}, {70, 35}, {60, 30}, {50, 25}, {40, 20}, {30, 15},
                                          {20, 10}, {10, 5}, {1, 1}}));
  EXPECT_EQ(readFile(dir_ / "out.jpg"), "earlier");  // only an accepted result is written
  // A negative limit makes the exported call return 0 and leaves the file untouched.
  EXPECT_EQ(narrow(source, -5, dir_ / "out.jpg"), 0);
  EXPECT_EQ(readFile(dir_ / "out.jpg"), "earlier");
}

TEST_F(NarrowImageTest, TheFirstAttemptUnderTheLimitIsKept) {
  const fs::path source = savePicture(dir_, "pic.bmp", noisePicture(400, 200));
  std::vector<QSize> attempts;
  // At 400 × 200 noise, a 20000-byte limit needs more than one attempt; the stored file has the
  // size of the last, accepted attempt.
  ASSERT_TRUE(narrowImage(source, 20000, dir_ / "out.jpg", [&](QSize size) { attempts.push_back(size); }));
  ASSERT_GT(attempts.size(), 1u);
  EXPECT_LT(fs::file_size(dir_ / "out.jpg"), 20000u);
  EXPECT_EQ(QImage(QString::fromStdString((dir_ / "out.jpg").string())).size(), attempts.back());
}

TEST_F(NarrowImageTest, TransparentPartsBecomeBlack) {
  // Noise under a fully transparent alpha: long as PNG, black once drawn.
  QImage clear = noisePicture(100, 50).convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < clear.height(); ++y)
    for (int x = 0; x < clear.width(); ++x) clear.setPixel(x, y, clear.pixel(x, y) & 0x00ffffffu);
  const fs::path source = savePicture(dir_, "clear.png", clear);
  ASSERT_EQ(narrow(source, static_cast<int>(length(source)), dir_ / "out.jpg"), 1);
  const QImage stored(QString::fromStdString((dir_ / "out.jpg").string()));
  // A pixel near the middle must be close to black, allowing for JPEG's loss.
  EXPECT_LT(qGray(stored.pixel(45, 22)), 8);
}

TEST_F(NarrowImageTest, FailuresReturnZeroAndWriteNothing) {
  const fs::path picture = savePicture(dir_, "pic.png", noisePicture(20, 20));
  writeFile(dir_ / "notes.png", "not a picture at all");
  struct Case {
    const char* what;
    fs::path source;
    int limit;
    fs::path destination;
  };
  // Every case must return 0 and create no destination: a bad source, a destination extension that
  // is unknown or missing, a text file with either limit, a directory as source, or a missing
  // destination directory.
  for (const Case& c : {Case{"missing source", dir_ / "none.png", 1 << 20, dir_ / "a.png"},
                        Case{"unknown extension", picture, 1 << 20, dir_ / "a.xyz"},
                        Case{"no extension", picture, 1 << 20, dir_ / "a"},
                        Case{"not a picture, small", dir_ / "notes.png", 1 << 20, dir_ / "a.png"},
                        Case{"not a picture, large", dir_ / "notes.png", 1, dir_ / "a.jpg"},
                        Case{"directory as source", dir_.path(), 1 << 20, dir_ / "a.png"},
                        Case{"destination directory missing", picture, 1, dir_ / "no" / "a.jpg"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(narrow(c.source, c.limit, c.destination), 0);
    EXPECT_FALSE(fs::exists(c.destination));
  }
  // Temporary files begin with '.', so any such entry would be one left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path()))  // no temporary file left behind
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// The length is a 64-bit count: a source of 4 GiB + a few bytes is over any
// limit, where a 32-bit count would see a few bytes and store it whole.
TEST_F(NarrowImageTest, LengthBeyondFourGibibytesTakesTheShrinkingBranch) {
  const fs::path source = savePicture(dir_, "big.png", noisePicture(100, 50));
  const auto small = fs::file_size(source);
  // Pads the file with a sparse run of 4 GiB of zeros after the PNG's end, making its length 2^32
  // + small.
  fs::resize_file(source, (std::uintmax_t{1} << 32) + small);  // sparse; a PNG ends at its last chunk
  // Under a 1 MiB limit, the over-4 GiB length must send the picture down the shrinking branch,
  // which stores JPEG.
  ASSERT_EQ(narrow(source, 1 << 20, dir_ / "out.png"), 1);
  EXPECT_TRUE(isJpeg(readFile(dir_ / "out.png")));
}

}  // namespace
}  // namespace vz::test
