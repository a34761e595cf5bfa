// yastel-stamp end to end on the software key: the seal chosen through
// libYastel.so is placed on a page, the stamped file is opened and rendered
// by an independent reader (poppler's pdfinfo and pdftoppm), and its sign
// result verifies until one byte of the file changes. The stamping runs in
// this process so that the scripted operator answers the PIN window; the
// checks that need no window run the installed program itself.
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "plugin/stamp/stamp_tool.h"
#include "tests/plugin/pdf_fixture.h"
#include "tests/plugin/yastel_test_util.h"
#include "tests/support/test_env.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"

namespace vz::test::yastel {
namespace {

namespace fs = std::filesystem;
using stamp::PdfSpec;
using stamp::writePdf;
using ui::Answer;
using ui::Icon;
using ui::testing::box;
using ui::testing::Operator;
using ui::testing::Reply;

// The PIN the scripted operator types into the CDlgInputPin window in every test that signs.
constexpr char kPin[] = "12345678";
// About 2.835: turns millimetres into pixels of a page rendered by render(); for example, 100 mm
// becomes 283.5 px.
constexpr double kPixelsPerMm = 72.0 / 25.4;  // pages rendered at 72 dpi: one pixel per point

// The colours colourNear compares with: white is bare paper and black is the fixture's square.
const QColor kRed(255, 0, 0), kBlue(0, 0, 255), kWhite(255, 255, 255), kBlack(0, 0, 0);

// The seal picture: a disc, red above and blue below its middle, on a
// transparent ground (PNG), so that both its orientation and its
// transparency show on the rendered page.
Bytes sealPng() {
  QImage image(200, 200, QImage::Format_ARGB32);
  // The corners outside the disc keep alpha 0, so a correct stamp shows the paper through them.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kRed);
  // Angles are in sixteenths of a degree, starting at three o'clock and turning counter-clockwise,
  // so this half is the upper one.
  painter.drawPie(0, 0, 200, 200, 0, 180 * 16);
  painter.setBrush(kBlue);
  // From 180° for another 180°: the lower half.
  painter.drawPie(0, 0, 200, 200, 180 * 16, 180 * 16);
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Kept as Bytes so the same bytes can go into the key slot and be compared with the exported
  // seal.png.
  return Bytes(png.begin(), png.end());
}

// status stays -1 until a run sets it; stampProgram fills only out, so tests of the installed
// program look for messages there.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the tool in this process with string streams, so the Operator can answer its PIN window and
// its two streams can be read apart.
Outcome stampTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome outcome;
  outcome.status = vz::stamp::runStampTool(args, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// The program itself in a child process.
Outcome stampProgram(const std::string& args) {
  Outcome outcome;
  // Only the program path is quoted here; callers quote every file name inside args themselves.
  outcome.status = run(shellQuote((binDir() / "yastel-stamp").string()) + " " + args, &outcome.out);
  return outcome;
}

QImage render(const fs::path& pdf, int page) {
  const fs::path prefix = pdf.parent_path() / ("page" + std::to_string(page));
  std::string output;
  // At 72 dpi with -cropbox, one pixel is one point of the visible box; -singlefile names the
  // output prefix.png with no page suffix, and the prefix carries the page number, so renders of
  // different pages do not overwrite each other.
  const std::string command = "pdftoppm -r 72 -cropbox -png -singlefile -f " + std::to_string(page) + " -l " +
                              std::to_string(page) + " " + shellQuote(pdf.string()) + " " + shellQuote(prefix.string());
  // Checked with EXPECT rather than ASSERT because the function returns a value; a failed render
  // also shows as a null image below.
  EXPECT_EQ(run(command, &output), 0) << output;
  QImage image(QString::fromStdString(prefix.string() + ".png"));
  EXPECT_FALSE(image.isNull());
  return image;
}

// A rendered page for a person to look at: <build>/screenshots/<name>.png.
void savePng(const QImage& image, const std::string& name) {
  const fs::path path = ui::testing::screenshotPath(name);
  // The screenshots folder may not exist yet; save() would fail without it.
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
}

// The mean colour of the 5 x 5 pixels around a point, compared per channel.
::testing::AssertionResult colourNear(const QImage& image, double x, double y, const QColor& expected) {
  // Sums the 25 pixels of the 5 x 5 block, so one stray antialiased pixel cannot decide the
  // result.
  long r = 0, g = 0, b = 0, n = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const QColor c = image.pixelColor(static_cast<int>(x) + dx, static_cast<int>(y) + dy);
      r += c.red(), g += c.green(), b += c.blue(), ++n;
    }
  }
  // Integer means per channel; each must lie within 39 of the expected value, so, for example,
  // (230, 20, 25) passes as red.
  const QColor mean(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
  const bool near = std::abs(mean.red() - expected.red()) < 40 && std::abs(mean.green() - expected.green()) < 40 &&
                    std::abs(mean.blue() - expected.blue()) < 40;
  if (near) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at (" << x << ", " << y << "): " << mean.name().toStdString()
                                       << ", expected " << expected.name().toStdString();
}

// Red above the centre, blue below, white in the picture's transparent
// corner: the seal stands upright at (x, y) millimetres from the seen page's
// top left, sizeMm across (its left and right rims within 1.5 mm).
void expectSealAt(const QImage& page, double xMm, double yMm, double sizeMm = 42) {
  // Converts to pixels; at the defaults (100, 120) mm with a 42 mm seal, x = 283.5, y = 340.2 and
  // r = 59.5 px.
  const double x = xMm * kPixelsPerMm, y = yMm * kPixelsPerMm, r = sizeMm / 2 * kPixelsPerMm;
  // 2 mm above the centre lies in the red half, where the disc is still nearly full width: its
  // half chord is √(21² − 2²) ≈ 20.9 mm.
  const double rim = 1.5 * kPixelsPerMm, justAbove = y - 2 * kPixelsPerMm;
  // Half a radius above and below the centre lies well inside each coloured half, so a seal turned
  // upside down or sideways fails here.
  EXPECT_TRUE(colourNear(page, x, y - r / 2, kRed));
  EXPECT_TRUE(colourNear(page, x, y + r / 2, kBlue));
  // 0.9 r along both axes lies about 1.27 r from the centre: outside the disc but inside the
  // square picture, whose transparent corner must show white paper.
  EXPECT_TRUE(colourNear(page, x - 0.9 * r, y - 0.9 * r, kWhite)) << "the transparent corner of the picture";
  // 1.3 r to the right lies outside the picture's square altogether.
  EXPECT_TRUE(colourNear(page, x + 1.3 * r, y, kWhite)) << "beside the seal";
  for (const double side : {-1.0, 1.0}) {
    // With the 42 mm default, r − 1.5 mm = 19.5 mm is inside the 20.9 mm half chord and r + 1.5 mm
    // = 22.5 mm is outside it, so the rims must be within 1.5 mm of where they belong.
    EXPECT_TRUE(colourNear(page, x + side * (r - rim), justAbove, kRed)) << "inside the rim, side " << side;
    EXPECT_TRUE(colourNear(page, x + side * (r + rim), justAbove, kWhite)) << "outside the rim, side " << side;
  }
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorted so comparisons with expected lists do not depend on the order the directory yields its
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture for every test, so each test starts with a fresh key, folder and
    // operator.
    keys.createKey();  // enrolled: the signing certificate under the demo CA
    picture = sealPng();
    // ASSERT stops the test before the picture is written into the slot when it reaches 8000
    // bytes.
    ASSERT_LT(picture.size(), 8000u);
    // Slot 1 gets the same layout that yastel_put_seal writes: the GBK name, the tag 01 02 and the
    // PNG.
    writeSlot(1, slotBytes(gbk("示范单位公章"), 0x01, 0x02, picture));
    input = dir / "in.pdf";
    output = dir / "out.pdf";
  }

  SoftKeyDir keys;
  TempDir dir;
  Operator op;
  Bytes picture;
  fs::path input, output;
};

TEST_F(StampTest, StampedPageShowsTheSealAndTheSignatureHoldsUntilAByteChanges) {
  // Three A4 pages, the fixture's defaults.
  writePdf(input, {.pages = 3});
  // Scripted answer: type the PIN, then press OK, only in the window of that class.
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  const Outcome stamped = stampTool({input.string(), output.string(), "--page", "2", "--at", "100,120"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  // Without --sign the signature goes beside the output as out.pdf.sig, and nothing else is left
  // in the folder.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.pdf", "out.pdf", "out.pdf.sig"}));

  std::string info;
  ASSERT_EQ(run("pdfinfo " + shellQuote(output.string()), &info), 0) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
  const QImage page2 = render(output, 2);
  expectSealAt(page2, 100, 120);
  // The square covers 20–120 pt from the lower left; since image rows count from the top, its
  // middle lies at pixel (70, 842 − 70).
  EXPECT_TRUE(colourNear(page2, 70, 842 - 70, kBlack)) << "the page's own content is kept";
  const QImage page1 = render(output, 1);
  EXPECT_TRUE(colourNear(page1, 100 * kPixelsPerMm, 120 * kPixelsPerMm, kWhite)) << "no seal on page 1";
  savePng(page2, "yastel-stamp-page");

  // Verification runs the installed program in a child process, and needs no window.
  const Outcome verified = stampProgram("--verify " + shellQuote(output.string()));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("the signature holds"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("signer: C=CN, O=Vidozozir Demo, CN=示范单位"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("signed at: 20"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("(valid today)"), std::string::npos) << verified.out;

  std::string bytes = readFile(output);
  // Flipping the lowest bit of the middle byte is enough to make --verify exit 1.
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(output, bytes);
  const Outcome refused = stampProgram("--verify " + shellQuote(output.string()));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("the signature does not hold: 明文数据与签名时数据不一致"), std::string::npos)
      << refused.out;
}

TEST_F(StampTest, RotatedPageGetsAnUprightSealWhereTheReaderSeesIt) {
  writePdf(input, {.rotate = 90});
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  const Outcome stamped = stampTool({input.string(), output.string(), "--at", "100,80"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  const QImage page = render(output, 1);
  // A quarter turn shows the 595 x 842 pt page as 842 x 595 pixels.
  EXPECT_EQ(page.size(), QSize(842, 595));
  expectSealAt(page, 100, 80);
  // The square drawn near the unturned lower left shows near the top left after the turn, around
  // (70, 70).
  EXPECT_TRUE(colourNear(page, 70, 70, kBlack)) << "the page's own square, turned with the page";
}

TEST_F(StampTest, DefaultPlacesTheSealInTheLowerRightOfTheLastPage) {
  writePdf(input, {.pages = 2});
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  ASSERT_EQ(stampTool({input.string(), output.string()}).status, 0);
  // With a 42 mm seal centred 41 mm in from the right and bottom edges (about 209.9 and 297.0 mm),
  // the centre is about (168.9, 256.0) mm, the same place checked later as (169, 256).
  const double widthMm = 595 / kPixelsPerMm, heightMm = 842 / kPixelsPerMm;
  expectSealAt(render(output, 2), widthMm - 41, heightMm - 41);
}

TEST_F(StampTest, InputsThatCannotBeStampedAreRefusedBeforeTheKeyIsUsed) {
  writePdf(input, {.pages = 3});
  writeFile(dir / "text.pdf", "just some text\n");
  std::string tool;
  // qpdf's --encrypt takes the user password, the owner password and the key length: this file
  // cannot be opened without "secret".
  ASSERT_EQ(run("qpdf --encrypt secret owner 256 -- " + shellQuote(input.string()) + " " +
                    shellQuote((dir / "locked.pdf").string()),
                &tool),
            0)
      << tool;
  // An empty user password: the file opens freely but is still encrypted, and must be refused all
  // the same.
  ASSERT_EQ(run("qpdf --encrypt '' owner 256 -- " + shellQuote(input.string()) + " " +
                    shellQuote((dir / "restricted.pdf").string()),
                &tool),
            0)
      << tool;
  // A signed file whose first cross-reference table is broken: readers of an
  // update would rebuild the table from the bytes and may see other objects.
  std::string damaged = readFile(sourceDir() / "fuzz/plugin/seeds/signed-twice.pdf");
  // Turns the "xref" keyword after the first such newline into "Xref", so the first
  // cross-reference table no longer parses.
  damaged[damaged.find("\nxref") + 1] = 'X';
  writeFile(dir / "damaged.pdf", damaged);
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Exit status 1 marks a file, page or place the tool cannot use; 2 marks a malformed command
  // line.
  const std::string in = shellQuote(input.string()), out = shellQuote(output.string());
  const Case cases[] = {
      {shellQuote((dir / "text.pdf").string()) + " " + out, 1, "text.pdf is not a PDF file"},
      {shellQuote((dir / "missing.pdf").string()) + " " + out, 1, "cannot open"},
      {shellQuote((dir / "locked.pdf").string()) + " " + out, 1, "locked.pdf is encrypted"},
      {shellQuote((dir / "restricted.pdf").string()) + " " + out, 1, "restricted.pdf is encrypted"},
      {shellQuote((dir / "damaged.pdf").string()) + " " + out, 1,
       "damaged.pdf is damaged: it cannot take an update without breaking its signatures"},
      {in + " " + out + " --page 4", 1, "page 4 is out of range: " + input.string() + " has 3 pages"},
      {in + " " + out + " --at 300,10", 1, "position 300.0000,10.0000 mm lies outside page 3"},
      {in + " " + shellQuote((dir / "no-such-dir" / "out.pdf").string()), 1, "no-such-dir does not exist"},
      {in + " " + out + " --page 0", 2, "--page needs a page number from 1"},
      {in + " " + out + " --at 10", 2, "--at needs X,Y"},
      {in, 2, "give the input and the output PDF file"},
  };
  for (const Case& test : cases) {
    // Each case runs the installed program, so these messages come from the shipped program.
    const Outcome outcome = stampProgram(test.args);
    EXPECT_EQ(outcome.status, test.status) << test.args << "\n" << outcome.out;
    EXPECT_NE(outcome.out.find(test.message), std::string::npos) << test.args << "\n" << outcome.out;
  }
  // None of the refused runs may leave an output file behind.
  EXPECT_FALSE(fs::exists(output));
  // Every refusal comes before any window opens, so the operator saw nothing.
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(StampTest, KeyWithoutSealsOrACancelledPinLeavesNothingBehind) {
  writePdf(input);
  // Cancel the PIN window: the run must fail and write nothing.
  op.answer(Reply::press(Answer::Cancel).in("CDlgInputPin"));
  const Outcome cancelled = stampTool({input.string(), output.string()});
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.err.find("signing failed: 操作被放弃"), std::string::npos) << cancelled.err;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.pdf"});

  // A slot whose four-byte length is zero holds no seal.
  writeSlot(1, {0, 0, 0, 0});  // the seal is gone
  // With no window class given, OK answers whatever window appears next, here the warning box.
  op.answer(Reply::press(Answer::Ok));
  const Outcome noSeal = stampTool({input.string(), output.string()});
  EXPECT_EQ(noSeal.status, 1);
  EXPECT_NE(noSeal.err.find("no seal was taken from the USB key"), std::string::npos) << noSeal.err;
  // That warning, with no title, is the only box shown.
  EXPECT_EQ(op.boxes(), std::vector{box("", kNoSealText, Icon::Warning)});
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.pdf"});
}

TEST_F(StampTest, ExportWritesTheCertificateAndThePicture) {
  const fs::path target = dir / "export";
  // No PIN is answered: exporting must not open any window.
  const Outcome exported = stampTool({"--export", target.string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(filesIn(target), (std::vector<std::string>{"certificate.der", "certificate.pem", "seal.png"}));
  const std::string png = readFile(target / "seal.png");
  // The exported picture must equal the slot's PNG byte for byte.
  EXPECT_EQ(Bytes(png.begin(), png.end()), picture);

  const std::string der = readFile(target / "certificate.der");
  const std::string pem = readFile(target / "certificate.pem");
  // Reads the PEM through a memory BIO; each unique_ptr frees its OpenSSL object on every return
  // path, including failed asserts.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(cert);
  unsigned char* encoded = nullptr;
  // With encoded null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free.
  const int length = i2d_X509(cert.get(), &encoded);
  ASSERT_GT(length, 0);
  // Re-encoding the PEM certificate as DER must reproduce certificate.der, so both files hold the
  // same certificate.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)), der);
  OPENSSL_free(encoded);
  EXPECT_TRUE(op.shown().empty()) << "one seal, one signing certificate: no window";
}

// ---- PDF signatures, cross-page seals, ink, folders -------------------------

// Poppler's own check of every signature in a file.
std::string pdfsig(const fs::path& pdf) {
  std::string output;
  // The exit status is not checked; the tests read the report text instead.
  run("pdfsig " + shellQuote(pdf.string()), &output);
  return output;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expectQpdfCheckPasses(const fs::path& pdf) {
  std::string output;
  // Both the exit status and qpdf's own all-clear line must appear.
  EXPECT_EQ(run("qpdf --check " + shellQuote(pdf.string()), &output), 0) << output;
  EXPECT_NE(output.find("No syntax or stream encoding errors found"), std::string::npos) << output;
}

TEST_F(StampTest, SignedFileHoldsForPopplerUntilASignedByteChangesAndASecondSignatureKeepsTheFirst) {
  writePdf(input, {.pages = 3});
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  // --sign puts the signature inside the PDF; with no --page the seal lands on the last page, page
  // 3.
  const Outcome stamped = stampTool({input.string(), output.string(), "--sign", "--at", "100,120"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.pdf", "out.pdf"})) << "the signature is in the file";
  expectQpdfCheckPasses(output);

  const std::string first = pdfsig(output);
  // Exactly one valid signature, covering the whole document.
  EXPECT_EQ(count(first, "Signature Validation: Signature is Valid."), 1u) << first;
  EXPECT_NE(first.find("Signer Certificate Common Name: 示范单位"), std::string::npos) << first;
  EXPECT_NE(first.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << first;
  EXPECT_NE(first.find("Total document signed"), std::string::npos) << first;
  // The signature's appearance is the seal, where it was asked for.
  const QImage page3 = render(output, 3);
  expectSealAt(page3, 100, 120);
  savePng(page3, "yastel-stamp-signed");

  const Outcome verified = stampProgram("--verify " + shellQuote(output.string()));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("signature \"Signature1\" (seal on page 3): valid\n    covers the whole file\n"
                              "    signer: C=CN, O=Vidozozir Demo, CN=示范单位\n"),
            std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("(valid today)\n    signed at: 20"), std::string::npos) << verified.out;

  // A second signature over the signed file: both hold, the first for the part it signed.
  const fs::path twice = dir / "twice.pdf";
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  // Signs the signed file again, on page 1 at the default place.
  const Outcome again = stampTool({output.string(), twice.string(), "--sign", "--page", "1"});
  ASSERT_EQ(again.status, 0) << again.err;
  expectQpdfCheckPasses(twice);
  const std::string both = pdfsig(twice);
  EXPECT_EQ(count(both, "Signature Validation: Signature is Valid."), 2u) << both;
  // The new signature covers the whole file; the first now covers only the bytes up to its own
  // end.
  EXPECT_EQ(count(both, "Total document signed"), 1u) << both;
  EXPECT_EQ(count(both, "Not total document signed"), 1u) << both;
  const Outcome verifiedTwice = stampProgram("--verify " + shellQuote(twice.string()));
  EXPECT_EQ(verifiedTwice.status, 0) << verifiedTwice.out;
  EXPECT_NE(verifiedTwice.out.find("signature \"Signature2\" (seal on page 1): valid"), std::string::npos)
      << verifiedTwice.out;
  expectSealAt(render(twice, 1), 169, 256);  // the default place, lower right (A4, 20 mm margins)
  expectSealAt(render(twice, 3), 100, 120);

  // One signed byte changed (a digit of the signing time, so the file still reads).
  std::string bytes = readFile(output);
  const std::size_t date = bytes.find("/M (D:");
  ASSERT_NE(date, std::string::npos);
  // date + 7 is the year's second digit, so a year 20xx becomes 21xx: still a date, but a signed
  // byte has changed.
  bytes[date + 7] = bytes[date + 7] == '1' ? '2' : '1';
  writeFile(output, bytes);
  const std::string broken = pdfsig(output);
  // pdfsig must report no valid signature and name a digest mismatch.
  EXPECT_EQ(count(broken, "Signature is Valid."), 0u) << broken;
  EXPECT_NE(broken.find("Digest Mismatch"), std::string::npos) << broken;
  const Outcome refused = stampProgram("--verify " + shellQuote(output.string()));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("signature \"Signature1\" (seal on page 3): NOT VALID"), std::string::npos) << refused.out;
}

TEST_F(StampTest, CrossPageSealPutsOneStripOnEachPagesEdgeAndRepeatsAfterKPages) {
  writePdf(input, {.pages = 5});
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  const Outcome stamped =
      stampTool({input.string(), output.string(), "--page", "none", "--cross-page", "--strips", "3", "--at-y", "100"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  // Five pages by at most three strips: a seal over pages 1-3 and one over 4-5.
  const double pageW = 595 / kPixelsPerMm, sealR = 21;
  struct Strip {
    int page, index, of;
  };
  for (const Strip strip : {Strip{1, 0, 3}, Strip{2, 1, 3}, Strip{3, 2, 3}, Strip{4, 0, 2}, Strip{5, 1, 2}}) {
    SCOPED_TRACE("page " + std::to_string(strip.page));
    const QImage page = render(output, strip.page);
    // Each seal is cut into as many strips as it has pages: 14 mm wide for three pages and 21 mm
    // for two.
    const double width = 2 * sealR / strip.of;
    // The middle of the strip's slice of the disc, where it meets the page's edge.
    const double sliceMid = (strip.index + 0.5) * width;  // from the disc's left side
    // For example, page 1 (index 0 of 3) has sliceMid = 7 mm, so halfChord = √(21² − 14²) ≈ 15.7
    // mm; page 2 has sliceMid = 21 mm and the full 21 mm.
    const double halfChord = std::sqrt(sealR * sealR - (sliceMid - sealR) * (sliceMid - sealR));
    // The strip's middle lies half a strip in from the page's right edge.
    const double x = (pageW - width / 2) * kPixelsPerMm;
    EXPECT_TRUE(colourNear(page, x, (100 - halfChord / 2) * kPixelsPerMm, kRed));
    EXPECT_TRUE(colourNear(page, x, (100 + halfChord / 2) * kPixelsPerMm, kBlue));
    // 2 mm further left than the strip's left edge, the page must still be bare.
    EXPECT_TRUE(colourNear(page, (pageW - width - 2) * kPixelsPerMm, 100 * kPixelsPerMm, kWhite)) << "left of the strip";
    if (strip.page == 2) savePng(page, "yastel-stamp-cross-page");
  }
  const Outcome verified = stampProgram("--verify " + shellQuote(output.string()));
  EXPECT_NE(verified.out.find("  cross-page seal on pages 1-5\n"), std::string::npos) << verified.out;
  // The picture is in the file once (its samples and its soft mask), however many pages show it.
  EXPECT_EQ(count(readFile(output), "/Subtype /Image"), 2u);
}

TEST_F(StampTest, SizeZeroDrawsThePictureAtItsOwnResolution) {
  QImage image(QImage::fromData(QByteArray(reinterpret_cast<const char*>(picture.data()),
                                           static_cast<qsizetype>(picture.size()))));
  // 4000 dots per metre is 4 pixels per millimetre, so the 200-pixel picture measures 50 mm.
  image.setDotsPerMeterX(4000);  // 200 pixels: 50 mm
  image.setDotsPerMeterY(4000);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  writeSlot(1, slotBytes(gbk("示范单位公章"), 0x01, 0x02, Bytes(png.begin(), png.end())));
  writePdf(input);
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  ASSERT_EQ(stampTool({input.string(), output.string(), "--size", "0", "--at", "80,100", "--sign"}).status, 0);
  // The seal must come out 50 mm across, not the 42 mm default.
  expectSealAt(render(output, 1), 80, 100, 50);
}

TEST_F(StampTest, SealIsInkTheTextBeneathStaysDarkAndWhitePaperIsNotPainted) {
  // The seal as a scan: the disc on white paper, no transparency.
  QImage scan(200, 200, QImage::Format_RGB32);
  scan.fill(kWhite);
  QPainter painter(&scan);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kRed);
  painter.drawEllipse(0, 0, 200, 200);
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  scan.save(&buffer, "PNG");
  writeSlot(1, slotBytes(gbk("示范单位公章"), 0x01, 0x02, Bytes(png.begin(), png.end())));

  // 20–120 pt from the left is 7.1–42.3 mm; 20–120 pt from the bottom of 842 pt is 254.7–290.0 mm
  // from the top.
  writePdf(input);  // the black square: 7-42 mm from the left, 255-290 mm from the top
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  // A 30 mm disc centred at (42, 272) mm spans 27–57 mm across and 257–287 mm down.
  ASSERT_EQ(stampTool({input.string(), output.string(), "--at", "42,272", "--size", "30"}).status, 0);
  const QImage page = render(output, 1);
  savePng(page, "yastel-stamp-ink");
  // 35 mm lies inside both the disc and the square: the square must still show black there.
  EXPECT_TRUE(colourNear(page, 35 * kPixelsPerMm, 272 * kPixelsPerMm, kBlack)) << "text under the red ink";
  // 50 mm lies right of the square, still inside the disc.
  EXPECT_TRUE(colourNear(page, 50 * kPixelsPerMm, 272 * kPixelsPerMm, kRed)) << "ink on the bare page";
  // (30, 260) lies 17 mm from the centre, outside the 15 mm radius but inside the picture's square
  // and over the black square, which must not be whitened.
  EXPECT_TRUE(colourNear(page, 30 * kPixelsPerMm, 260 * kPixelsPerMm, kBlack)) << "the scan's white corner covers nothing";
}

TEST_F(StampTest, RotatedPageWithACropBoxGetsTheSealWhereTheReaderSeesIt) {
  // The crop box is 490 x 780 pt; the quarter turn shows it as 780 x 490 pixels.
  writePdf(input, {.rotate = 90, .cropBox = std::array<double, 4>{10, 20, 500, 800}});
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  ASSERT_EQ(stampTool({input.string(), output.string(), "--at", "60,50", "--sign"}).status, 0);
  const QImage page = render(output, 1);
  EXPECT_EQ(page.size(), QSize(780, 490));
  expectSealAt(page, 60, 50);
  savePng(page, "yastel-stamp-rotated-crop");
  const std::string checked = pdfsig(output);
  EXPECT_NE(checked.find("Signature is Valid."), std::string::npos) << checked;
}

TEST_F(StampTest, FolderOfFilesIsSignedWithOnePin) {
  const fs::path in = dir / "contracts", out = dir / "stamped";
  fs::create_directories(in);
  writePdf(in / "a.pdf");
  writePdf(in / "b.pdf", {.pages = 2});
  writePdf(in / "c.PDF");
  // The .PDF file is stamped despite its upper-case extension, while notes.txt is not copied to
  // the output.
  writeFile(in / "notes.txt", "not a PDF, left alone\n");
  op.answer(Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  const Outcome stamped = stampTool({in.string(), out.string(), "--sign", "--cross-page"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  EXPECT_EQ(filesIn(out), (std::vector<std::string>{"a.pdf", "b.pdf", "c.PDF"}));
  // a.pdf and c.PDF have a single page each, so only b.pdf gets a cross-page seal.
  EXPECT_EQ(count(stamped.out, "has one page: it gets no cross-page seal"), 2u) << stamped.out;
  EXPECT_EQ(op.shown().size(), 1u) << "one PIN window for the whole folder";
  std::string files;
  for (const std::string& name : filesIn(out)) files += " " + shellQuote((out / name).string());
  // One --verify run checks all three output files.
  const Outcome verified = stampProgram("--verify" + files);
  EXPECT_EQ(verified.status, 0) << verified.out;
  // Each of the three files has one valid signature covering it all.
  EXPECT_EQ(count(verified.out, ": valid\n    covers the whole file"), 3u) << verified.out;
  EXPECT_NE(verified.out.find("  cross-page seal on pages 1-2\n"), std::string::npos) << verified.out;
}

TEST_F(StampTest, SigningRefusalsLeaveNothingBehind) {
  writePdf(input, {.pages = 3});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{input.string(), output.string(), "--sign", "--page", "2-5"}, 1, "page 5 is out of range"},
      {{input.string(), output.string(), "--page", "3-2"}, 1, "the pages 3-2 run backwards"},
      {{input.string(), output.string(), "--page", "x"}, 2, "--page needs a page number from 1, N-M, all or none"},
      {{input.string(), output.string(), "--page", "none"}, 2, "--page none leaves nothing to stamp"},
      {{input.string(), output.string(), "--strips", "4"}, 2, "--strips and --at-y go with --cross-page"},
      {{input.string(), output.string(), "--cross-page", "--strips", "1"}, 2, "--strips needs a number of strips from 2"},
      {{input.string(), output.string(), "--cross-page", "--at-y", "400"}, 1, "height 400.0000 mm lies outside page 1"},
      {{input.string(), output.string(), "--size", "-3"}, 1, "the seal size must be 0 to 1000 mm"},
  };
  for (const Case& test : cases) {
    // Run in this process, so the messages arrive on err.
    const Outcome outcome = stampTool(test.args);
    EXPECT_EQ(outcome.status, test.status) << outcome.err;
    EXPECT_NE(outcome.err.find(test.message), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(op.shown().empty()) << "refused before the key is used";

  writeFile(dir / "notes.txt", "not a PDF\n");
  // A non-PDF file and an unsigned file in one run: the exit status is 1 and both are reported, in
  // the order given.
  const Outcome verified = stampTool({"--verify", (dir / "notes.txt").string(), input.string()});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.out.find("notes.txt is not a PDF file\n" + input.string() + "\n  no signature\n"), std::string::npos)
      << verified.out;
  // Removed so the listing below sees only in.pdf.
  fs::remove(dir / "notes.txt");

  op.answer(Reply::press(Answer::Cancel).in("CDlgInputPin"));
  const Outcome cancelled = stampTool({input.string(), output.string(), "--sign"});
  EXPECT_EQ(cancelled.status, 1);
  // A cancelled PIN leaves no output file and no signature file.
  EXPECT_NE(cancelled.err.find("the PIN window was cancelled: nothing was signed"), std::string::npos) << cancelled.err;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.pdf"});

  // A folder of files: the output folder the run made goes again.
  fs::create_directories(dir / "folder");
  writePdf(dir / "folder" / "a.pdf");
  writeFile(dir / "folder" / "b.pdf", "not a PDF\n");
  // One bad file fails the whole folder run with status 1.
  const Outcome notPdf = stampTool({(dir / "folder").string(), (dir / "out").string(), "--sign"});
  EXPECT_EQ(notPdf.status, 1);
  EXPECT_NE(notPdf.err.find("b.pdf is not a PDF file"), std::string::npos) << notPdf.err;
  fs::remove(dir / "folder" / "b.pdf");
  op.answer(Reply::press(Answer::Cancel).in("CDlgInputPin"));
  const Outcome cancelledFolder = stampTool({(dir / "folder").string(), (dir / "out").string(), "--sign"});
  EXPECT_EQ(cancelledFolder.status, 1);
  // Neither folder run leaves the "out" folder behind.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"folder", "in.pdf"}));
}

}  // namespace
}  // namespace vz::test::yastel
