// The exports of libYastel.so on the software key, in a Qt host: the seal
// slots are written byte for byte by the test, the chooser and the boxes are
// answered by the scripted operator.
#include <dlfcn.h>

#include <QListWidget>

#include <array>
#include <cstring>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "plugin/Yastel.h"
#include "tokenstore/Olbrith.h"
#include "crypto/Pellix.h"
#include "tests/plugin/yastel_test_util.h"
#include "tests/support/test_env.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"

namespace vz::test::yastel {
namespace {

using ui::Answer;
using ui::Icon;
using ui::testing::box;
using ui::testing::Operator;
using ui::testing::Reply;
using ui::testing::Shown;
using ui::testing::window;

const Bytes kP = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};  // P1..P5
const Shown kChooser = window(kChooserWindow, kChooserCaption);

// The lines of the chooser's list as the user reads them.
std::vector<std::string> linesOf(QWidget& chooser) {
  std::vector<std::string> lines;
  const auto* list = chooser.findChild<QListWidget*>("sealList");
  if (list == nullptr) return lines;
  for (int row = 0; row < list->count(); ++row) lines.push_back(list->item(row)->text().toStdString());
  return lines;
}

// Reads the chooser's lines into `lines`, then picks `row` and confirms.
Reply pick(int row, std::vector<std::string>* lines = nullptr) {
  Reply reply = Reply::clickLine(row).then(Reply::press(Answer::Ok));
  if (lines == nullptr) return reply;
  return Reply::act([lines](QWidget& w) { *lines = linesOf(w); }, "read the lines").then(reply);
}

class YastelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftKeySpec spec;
    spec.enrol = false;
    keys.createKey(spec);
  }

  struct Read {
    int result = 0;
    unsigned long length = 0;
    Bytes buffer;
  };
  // ORVReadSignPic with null (a size query) or with a buffer of `capacity`
  // bytes, filled with 0xEE beforehand, and *length preset to a marker.
  static Read query() {
    const HostKey key;
    Read read;
    read.length = 0xDEAD;
    read.result = ORVReadSignPic(key.session(), nullptr, &read.length);
    return read;
  }
  static Read fetch(std::size_t capacity) {
    const HostKey key;
    Read read;
    read.buffer.assign(capacity, 0xEE);
    read.length = 0xDEAD;
    read.result = ORVReadSignPic(key.session(), read.buffer.data(), &read.length);
    if (read.result == 1) read.buffer.resize(std::min<std::size_t>(read.length, capacity));
    return read;
  }

  SoftKeyDir keys;
  Operator op;
};

TEST_F(YastelTest, WorkedSlotGivesTenThenSevenTagAndPicture) {
  writeSlot(1, {0x0A, 0x00, 0x00, 0x00, 0x02, 0x41, 0x42, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5});
  const Read size = query();
  EXPECT_EQ(size.result, 1);
  EXPECT_EQ(size.length, 10u);
  const Read picture = fetch(size.length);
  EXPECT_EQ(picture.result, 1);
  EXPECT_EQ(picture.length, 8u);
  EXPECT_EQ(picture.buffer, (Bytes{0x07, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5}));
  EXPECT_TRUE(op.shown().empty()) << "one seal: no chooser";
}

TEST_F(YastelTest, OneSealInAnySlotNeedsNoChooserAndGivesCThenCMinusN) {
  const std::string name = gbk("财务专用章");
  const Bytes picture(300, 0x3C);
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    keys.deleteKey("VZ00000000000001");
    SoftKeySpec spec;
    spec.enrol = false;
    keys.createKey(spec);
    writeSlot(slot, slotBytes(name, 0x11, 0x22, picture));
    const std::size_t c = 1 + name.size() + 2 + picture.size();
    const Read size = query();
    EXPECT_EQ(size.result, 1);
    EXPECT_EQ(size.length, c);
    const Read fetched = fetch(size.length);
    EXPECT_EQ(fetched.result, 1);
    EXPECT_EQ(fetched.length, c - name.size());
    EXPECT_EQ(fetched.buffer, pictureResult(0x11, 0x22, picture));
  }
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(YastelTest, ChooserListsSlotThreeFirstAndTheChoiceIsRead) {
  writeSlot(1, slotBytes(gbk("公章"), 1, 1, {0x01}));
  writeSlot(3, slotBytes(gbk("合同章"), 3, 3, {0x03, 0x03}));
  std::vector<std::string> lines;
  op.answer(pick(0, &lines));  // the first line: slot 3's seal
  const Read size = query();
  EXPECT_EQ(lines, (std::vector<std::string>{"合同章", "公章"}));
  EXPECT_EQ(size.result, 1);
  EXPECT_EQ(size.length, 1 + gbk("合同章").size() + 2 + 2);
  const Read fetched = fetch(size.length);  // the remembered slot: no chooser again
  EXPECT_EQ(fetched.buffer, pictureResult(3, 3, {0x03, 0x03}));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kChooser}));

  op.answer(pick(1));  // the second line: slot 1's seal, in a fetch without a size query
  const Read direct = fetch(64);
  EXPECT_EQ(direct.result, 1);
  EXPECT_EQ(direct.buffer, pictureResult(1, 1, {0x01}));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kChooser, kChooser}));
}

TEST_F(YastelTest, TwoSlotsOfOneNameReadTheLowerSlot) {
  const std::string name = gbk("人名章");
  writeSlot(2, slotBytes(name, 2, 2, {0x22}));
  writeSlot(3, slotBytes(name, 3, 3, {0x33}));
  std::vector<std::string> lines;
  op.answer(pick(0, &lines));  // slot 3's line, but its name is slot 2's too
  const Read fetched = fetch(64);
  EXPECT_EQ(lines, (std::vector<std::string>{"人名章", "人名章"}));
  EXPECT_EQ(fetched.buffer, pictureResult(2, 2, {0x22}));
}

TEST_F(YastelTest, SecondSizeQueryAsksAgainAndItsChoiceIsFetched) {
  writeSlot(1, slotBytes("A", 1, 1, {0x01}));
  writeSlot(2, slotBytes("BB", 2, 2, {0x02, 0x02, 0x02}));
  op.answer(pick(1));  // "A" (slot 1)
  EXPECT_EQ(query().length, 1 + 1 + 2 + 1u);
  op.answer(pick(0));  // "BB" (slot 2)
  const Read second = query();
  EXPECT_EQ(second.length, 1 + 2 + 2 + 3u);
  EXPECT_EQ(fetch(second.length).buffer, pictureResult(2, 2, {0x02, 0x02, 0x02}));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kChooser, kChooser}));
}

TEST_F(YastelTest, ConfirmingWithoutAChoiceWarnsAndKeepsTheChooserOpen) {
  writeSlot(1, slotBytes("A", 1, 1, {0x01}));
  writeSlot(2, slotBytes("B", 2, 2, {0x02}));
  op.answer(Reply::press(Answer::Ok))
      .answer(Reply::press(Answer::Ok))              // the warning
      .answer(pick(0).in(kChooserWindow));           // the chooser, still open
  const Read size = query();
  EXPECT_EQ(size.result, 1);
  EXPECT_EQ(fetch(size.length).buffer, pictureResult(2, 2, {0x02}));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{kChooser, box("", kNothingChosenText, Icon::Warning)}));
}

TEST_F(YastelTest, CancelledChooserGivesZeroAndLeavesTheLengthAlone) {
  writeSlot(1, slotBytes("A", 1, 1, {0x01}));
  writeSlot(3, slotBytes("C", 3, 3, {0x03}));
  for (const Reply& cancel : {Reply::press(Answer::Cancel), Reply::escape()}) {
    op.answer(cancel);
    const Read size = query();
    EXPECT_EQ(size.result, 0);
    EXPECT_EQ(size.length, 0xDEADu);
    op.answer(cancel);
    const Read fetched = fetch(16);
    EXPECT_EQ(fetched.result, 0);
    EXPECT_EQ(fetched.buffer, Bytes(16, 0xEE));
  }
  EXPECT_EQ(op.boxes(), std::vector<Shown>{}) << "a cancelled choice shows no message";
}

TEST_F(YastelTest, KeyWithoutSealsWarns) {
  // No slot file, an empty slot file, a slot whose name length is 0.
  op.answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  EXPECT_EQ(query().result, 0);
  writeSlot(2, {});
  writeSlot(3, slotBytes("", 1, 2, {0x01}));
  const Read fetched = fetch(16);
  EXPECT_EQ(fetched.result, 0);
  EXPECT_EQ(fetched.buffer, Bytes(16, 0xEE));
  const Shown noSeal = box("", kNoSealText, Icon::Warning);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{noSeal, noSeal}));
}

// A slot whose content cannot be what its length word says gives 0 and
// copies nothing: the host never gets bytes from outside the seal.
TEST_F(YastelTest, SlotsThatContradictThemselvesGiveZero) {
  struct Case {
    const char* what;
    Bytes raw;
  };
  const Case cases[] = {
      {"content shorter than its name plus one", {0x02, 0x00, 0x00, 0x00, 0x05, 'A', 'B', 'C', 'D', 'E'}},
      {"content without room for the tag", {0x03, 0x00, 0x00, 0x00, 0x02, 'A', 'B'}},
      {"length word beyond the slot", {0xFD, 0x1F, 0x00, 0x00, 0x01, 'A', 0x01, 0x02}},  // 8189
      {"length word of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'A', 0x01, 0x02}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    writeSlot(1, test.raw);
    writeSlot(2, slotBytes("OK", 1, 1, {0x01}));  // a sound seal beside it: no chooser, no box
    const Read size = query();
    EXPECT_EQ(size.result, 1);
    EXPECT_EQ(size.length, 1 + 2 + 2 + 1u) << "the damaged slot is not offered";
    EXPECT_EQ(fetch(size.length).buffer, pictureResult(1, 1, {0x01}));
  }
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(YastelTest, FetchNeverWritesMoreThanItsSizeQueryReported) {
  writeSlot(1, slotBytes("AB", 1, 2, kP));
  const Read size = query();
  ASSERT_EQ(size.length, 10u);
  writeSlot(1, slotBytes("AB", 1, 2, Bytes(40, 0x77)));  // replaced by a larger seal in between
  const Read grown = fetch(64);
  EXPECT_EQ(grown.result, 0);
  EXPECT_EQ(grown.length, 0xDEADu);
  EXPECT_EQ(grown.buffer, Bytes(64, 0xEE));

  // Damaged in between: 0, nothing written.
  EXPECT_EQ(query().result, 1);
  writeSlot(1, {0x02, 0x00, 0x00, 0x00, 0x05});
  EXPECT_EQ(fetch(64).buffer, Bytes(64, 0xEE));

  // Replaced by a smaller seal in between: it fits, so it is handed over.
  writeSlot(1, slotBytes("AB", 1, 2, kP));
  EXPECT_EQ(query().length, 10u);
  writeSlot(1, slotBytes("AB", 1, 2, {0x01}));
  EXPECT_EQ(fetch(10).buffer, pictureResult(1, 2, {0x01}));
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(YastelTest, NullPointersGiveZero) {
  writeSlot(1, slotBytes("AB", 1, 2, kP));
  const HostKey key;
  unsigned char buffer[16];
  EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, nullptr), 0);
  EXPECT_EQ(ORVReadSignPic(key.session(), buffer, nullptr), 0);
  EXPECT_EQ(ORVCardType(0, nullptr), 0);
  EXPECT_EQ(ORVGetAuthInfo(0, nullptr, 0), 0);
  unsigned long length = 0;
  EXPECT_EQ(ORVLoadCertEx(0, nullptr, &length), 0);
  unsigned char* certificate = nullptr;
  EXPECT_EQ(ORVLoadCertEx(0, &certificate, nullptr), 0);
  EXPECT_EQ(certificate, nullptr);
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(YastelTest, CardTypeAuthorisationAndTheExportsThatDoNothing) {
  char card[8];
  std::memset(card, '#', sizeof card);
  EXPECT_EQ(ORVCardType(123, card), 1);
  EXPECT_EQ(std::string(card, 8), std::string("ZRUP\0###", 8)) << "exactly five bytes";

  for (auto* authInfo : {&ORVGetAuthInfo, &ORVGetAuthInfoForSignal}) {
    std::array<std::uint8_t, 6> value;
    value.fill(0xAB);
    EXPECT_EQ(authInfo(1, reinterpret_cast<std::uint32_t*>(value.data()), 2), 1);
    EXPECT_EQ(value, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0xAB, 0xAB})) << "exactly four zero bytes";
  }
  // One entry point: the library's symbol table gives both names one address
  // (looked up at run time: a compiler may fold a comparison of two functions).
  void* library = dlopen("libYastel.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(dlsym(library, "ORVGetAuthInfo"), dlsym(library, "ORVGetAuthInfoForSignal"));
  dlclose(library);
  EXPECT_EQ(ORVLoadCert(1, 2), 0);
  EXPECT_EQ(ORVModifyPin(1), 0);
}

TEST_F(YastelTest, ForwardedKeyCallsBehaveAsTheKeyLibrary) {
  char buffers[4][17] = {};
  char* serials[4] = {buffers[0], buffers[1], buffers[2], buffers[3]};
  unsigned long count = 0;
  ASSERT_EQ(ORVListToken(serials, &count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(serials[0]), "VZ00000000000001");
  unsigned long session = 0;
  ASSERT_EQ(ORVOpenDevice(&session, serials[0]), 1);
  EXPECT_EQ(ORVListToken(serials, &count), 0) << "no listing while a key is open";
  EXPECT_EQ(ORVCloseDevice(session), 1);
  EXPECT_EQ(ORVOpenDevice(&session, "VZ99999999999999"), 0);
}

TEST(YastelLibrary, ExportsTheTenNamesAndNothingElse) {
  std::string output;
  ASSERT_EQ(run("nm -D --defined-only " + shellQuote((libDir() / "libYastel.so").string()), &output), 0) << output;
  std::set<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"ORVCardType", "ORVCloseDevice", "ORVGetAuthInfo",
                                          "ORVGetAuthInfoForSignal", "ORVListToken", "ORVLoadCert", "ORVLoadCertEx",
                                          "ORVModifyPin", "ORVOpenDevice", "ORVReadSignPic"}));
}

TEST(YastelChooser, LooksRight) {
  SoftKeyDir keys;
  SoftKeySpec spec;
  spec.enrol = false;
  keys.createKey(spec);
  writeSlot(1, slotBytes(gbk("示范单位公章"), 1, 1, {0x01}));
  writeSlot(2, slotBytes(gbk("张三"), 2, 2, {0x02}));
  writeSlot(3, slotBytes(gbk("合同专用章"), 3, 3, {0x03}));
  Operator op;
  const auto png = ui::testing::screenshotPath("CDialog_Sel");
  op.answer(Reply::clickLine(1).then(Reply::grab(png)).then(Reply::press(Answer::Cancel)));
  const HostKey key;
  unsigned long length = 0;
  EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 0);
  EXPECT_TRUE(std::filesystem::exists(png));
}

// The certificate choice: the signing certificate issued under the CA root,
// into the host's buffer or one the plug-in allocates; a failed choice is
// shown and touches nothing.
class YastelCertificateTest : public ::testing::Test {
 protected:
  SoftKeyDir keys;
  Operator op;
};

TEST_F(YastelCertificateTest, SigningCertificateIntoEitherBuffer) {
  keys.createKey();
  const HostKey key;
  std::vector<unsigned char> own(YASTEL_CERTIFICATE_CAPACITY, 0);
  unsigned char* place = own.data();
  unsigned long length = 0;
  ASSERT_EQ(ORVLoadCertEx(0, &place, &length), 1);
  EXPECT_EQ(place, own.data());
  ASSERT_GT(length, 500u);
  const Bytes fromHostBuffer(own.begin(), own.begin() + static_cast<long>(length));

  unsigned char* allocated = nullptr;
  unsigned long allocatedLength = 0;
  ASSERT_EQ(ORVLoadCertEx(0, &allocated, &allocatedLength), 1);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(Bytes(allocated, allocated + allocatedLength), fromHostBuffer);
  std::free(allocated);

  // It is the certificate of the key's signing container, as the key library reads it.
  unsigned char certificates = 0;
  ASSERT_EQ(GetCertCount(key.session(), &certificates), 1);
  Bytes signing;
  for (unsigned char index = 0; index < certificates; ++index) {
    char container[256] = {};
    ASSERT_EQ(GetContainterName(key.session(), index, container), 1);
    if (!std::string(container).ends_with("-SIGN")) continue;
    unsigned long withTerminator = 0;  // a size query first
    ASSERT_EQ(ReadCert(key.session(), index, nullptr, &withTerminator), 1);
    signing.assign(withTerminator, 0);
    ASSERT_EQ(ReadCert(key.session(), index, signing.data(), &withTerminator), 1);
    signing.pop_back();
  }
  EXPECT_EQ(fromHostBuffer, signing);
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(YastelCertificateTest, FailedChoiceIsShownAndTouchesNothing) {
  SoftKeySpec spec;
  spec.enrol = false;  // no certificate on the key
  keys.createKey(spec);
  op.answer(Reply::press(Answer::Ok));
  unsigned char* place = nullptr;
  unsigned long length = 77;
  EXPECT_EQ(ORVLoadCertEx(0, &place, &length), 0);
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("", "未找到任何证书", Icon::Warning)}));
}

}  // namespace
}  // namespace vz::test::yastel
