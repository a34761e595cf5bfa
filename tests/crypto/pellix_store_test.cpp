// ORVSelCert over the user's store: the certificates of the present software
// keys (and SoftHSM2 tokens), the four filter modes, the single-candidate
// and single-row shortcuts, and the choice window driven by the operator.
#include <QHeaderView>
#include <QTreeWidget>

#include "common/base64.h"
#include "crypto/core/certificate.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"
#include "ui/testing/screenshot.h"

namespace {

using namespace vz::test::pellix;
using vz::test::SoftKeySpec;
using vz::ui::Answer;
using vz::ui::testing::Operator;

// Strips newlines, carriage returns and spaces from the demo root's base64 file, so the issuer
// filter is passed as one unbroken base64 string.
std::string caRootBase64() {
  std::string text = vz::test::readFile(vz::test::demoPki() / "ca-root.b64");
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return text;
}

// Parses the DER certificate and keeps only the common-name part of its subject text. The tests
// compare this with the holder names given to the keys.
std::string subjectCn(const Bytes& der) {
  return vz::crypto::commonNamePart(vz::crypto::Certificate(der).subjectText());
}

// Sets only the serial and the holder. Every other field keeps the SoftKeySpec default, which the
// other tests override where they need to.
SoftKeySpec keySpec(const std::string& serial, const std::string& holder) {
  SoftKeySpec spec;
  spec.serial = serial;
  spec.holder = holder;
  return spec;
}

// Each test gets a fresh key folder and its own Operator. op.shown() lists the windows that
// appeared, so an empty list proves that no choice window was opened.
class PellixStore : public ::testing::Test {
 protected:
  vz::test::SoftKeyDir keys;
  Operator op;  // any window that a test does not expect fails it
};

TEST_F(PellixStore, OneKeyGivesItsTwoCertificatesByKeyUseWithoutAWindow) {
  keys.createKey(keySpec("VZ00000000000001", "示范单位"));
  // With a single key there is one encryption certificate under the demo root, so it is returned
  // directly. Its container ends in -ENC, and both the provider type and the keySpec are 1.
  const Selected encryption = select(PELLIX_KEY_USE_ENCRYPTION, PELLIX_FILTER_ISSUER, caRootBase64());
  EXPECT_EQ(encryption.provider, "Vidozozir SoftKey");
  EXPECT_EQ(encryption.container, "VZ-VZ00000000000001-ENC");
  EXPECT_EQ(encryption.providerType, 1u);
  EXPECT_EQ(encryption.keySpec, 1u);
  EXPECT_EQ(subjectCn(encryption.certificate), "示范单位");

  // The same key's signing certificate sits in the -SIGN container with keySpec 2 and is a
  // different certificate from the encryption one.
  const Selected signing = select(PELLIX_KEY_USE_SIGNING, PELLIX_FILTER_ISSUER, caRootBase64());
  EXPECT_EQ(signing.container, "VZ-VZ00000000000001-SIGN");
  EXPECT_EQ(signing.keySpec, 2u);
  EXPECT_NE(signing.certificate, encryption.certificate);
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(PellixStore, FilterModes) {
  keys.createKey(keySpec("VZ00000000000001", "示范单位"));
  // Mode 0 with an empty filter keeps every certificate of the key use. These two results are the
  // expected values for the cases below.
  const Bytes encryption = select(1).certificate;
  const Bytes signing = select(2).certificate;
  // The certificate is made with otherKey as both the subject key and the issuer key, so it does
  // not chain to the demo root and is not on any key.
  auto otherKey = vz::test::rsaKey(1024, 3);
  vz::test::CertSpec otherSpec;
  otherSpec.subject = {{"CN", "Another CA"}};
  const std::string otherCa = vz::base64::encode(vz::test::makeCertificate(otherSpec, otherKey.get(), otherKey.get()));
  // Repeats the root text until it is over 4200 characters. That is past both the 3072-byte issuer
  // limit and the 4096-byte certificate limit that the cases below test.
  std::string longText;
  while (longText.size() <= 4200) longText += caRootBase64();

  struct Case {
    const char* name;
    std::uint32_t keyUse, mode;
    std::string filter;
    Bytes expected;  // empty: 0x9002
  };
  // The two over-long cases behave differently. An issuer text past 3072 bytes is ignored and the
  // signing certificate still comes back, while a certificate text past 4096 bytes matches
  // nothing.
  const Case cases[] = {
      {"issued under the demo root", 2, 3, caRootBase64(), signing},
      {"issued under another CA", 2, 3, otherCa, {}},
      {"CA text beyond 3072 bytes filters nothing", 2, 3, longText, signing},
      {"subject contains the holder", 1, 1, "CN=示范单位", encryption},
      {"subject lacks the text", 1, 1, "乙单位", {}},
      {"exactly this certificate, any key use", 0, 2, vz::base64::encode(encryption), encryption},
      {"exactly this certificate, other key use", 2, 2, vz::base64::encode(encryption), {}},
      {"a certificate not on the key", 0, 2, otherCa, {}},
      {"a certificate text beyond 4096 bytes matches nothing", 0, 2, longText, {}},
  };
  // An empty expected value means the call must throw kNoCertificate. Otherwise the returned
  // certificate must equal it. c.name labels whichever case fails.
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      EXPECT_EQ(failureOf([&] { select(c.keyUse, c.mode, c.filter); }), kNoCertificate) << c.name;
    } else {
      EXPECT_EQ(select(c.keyUse, c.mode, c.filter).certificate, c.expected) << c.name;
    }
  }
  // There is only one key, so none of the nine cases opened a window.
  EXPECT_TRUE(op.shown().empty());
}

// No key exists in this test, yet the first four calls report kBadArgument rather than
// kNoCertificate. That shows the arguments are checked before the store is searched.
TEST_F(PellixStore, ArgumentsAreCheckedFirst) {
  char name[300];
  std::uint32_t type = 0, spec = 0, length = 0;
  // Mode 1 needs a filter text, and here the filter pointer is null.
  EXPECT_EQ(failureOf([&] { ORVSelCert(2, 1, nullptr, 0, name, name, &type, &spec, nullptr, &length); }),
            kBadArgument);
  // Mode 3 is given a filter pointer but a length of 0.
  EXPECT_EQ(failureOf([&] { ORVSelCert(2, 3, "QQ==", 0, name, name, &type, &spec, nullptr, &length); }),
            kBadArgument);
  // The certificate-length output pointer is null.
  EXPECT_EQ(failureOf([&] { ORVSelCert(2, 0, nullptr, 0, name, name, &type, &spec, nullptr, nullptr); }),
            kBadArgument);
  // The provider name output is null. The same buffer serves as both the provider and the
  // container output in these calls.
  EXPECT_EQ(failureOf([&] { ORVSelCert(2, 0, nullptr, 0, nullptr, name, &type, &spec, nullptr, &length); }),
            kBadArgument);
  // No key present at all.
  EXPECT_EQ(failureOf([&] { ORVSelCert(2, 0, nullptr, 0, name, name, &type, &spec, nullptr, &length); }),
            kNoCertificate);
}

// The certificate buffer is null. The length and the container are still filled in, and a length
// above 500 shows the real size is reported.
TEST_F(PellixStore, ACertificateOutputMayBeNull) {
  keys.createKey(keySpec("VZ00000000000001", "示范单位"));
  char provider[300], container[300];
  std::uint32_t type = 0, spec = 0, length = 0;
  ORVSelCert(2, 0, nullptr, 0, provider, container, &type, &spec, nullptr, &length);
  EXPECT_GT(length, 500u);
  EXPECT_STREQ(container, "VZ-VZ00000000000001-SIGN");
}

// A key whose manufacturer and model are the software ones is left out, so on its own it yields
// kNoCertificate.
TEST_F(PellixStore, SoftwareProvidersAreNeverOffered) {
  SoftKeySpec microsoft = keySpec("VZ00000000000009", "软件证书");
  microsoft.manufacturer = "Microsoft";
  microsoft.model = "Base CSP";
  keys.createKey(microsoft);
  EXPECT_EQ(failureOf([] { select(2); }), kNoCertificate);
  // Once a hardware key is added, it is the only candidate even though the software key is still
  // present.
  keys.createKey(keySpec("VZ00000000000001", "示范单位"));
  EXPECT_EQ(subjectCn(select(2).certificate), "示范单位");  // the only hardware one: no window
  EXPECT_TRUE(op.shown().empty());
}

TEST_F(PellixStore, UnpluggedKeysAreNotInTheStore) {
  keys.createKey(keySpec("VZ00000000000001", "甲单位"));
  keys.createKey(keySpec("VZ00000000000002", "乙单位"));
  keys.unplug("VZ00000000000001");
  EXPECT_EQ(subjectCn(select(2).certificate), "乙单位");
  keys.unplug("VZ00000000000002");
  EXPECT_EQ(failureOf([] { select(2); }), kNoCertificate);
}

// ---- the choice window ------------------------------------------------------

class PellixChoiceWindow : public PellixStore {
 protected:
  // Two keys mean two candidates per key use, or four with key use 0, so each select opens the
  // choice window unless a filter narrows it down.
  void SetUp() override {
    keys.createKey(keySpec("VZ00000000000001", "甲单位"));
    keys.createKey(keySpec("VZ00000000000002", "乙单位"));
  }
  // This is the shown list expected after one choice: a single CDlgChooseCert window with its
  // caption.
  const std::vector<vz::ui::testing::Shown> kChoiceShown = {vz::ui::testing::window(kChooseWindow, kChooseCaption)};
};

TEST_F(PellixChoiceWindow, ADoubleClickedLineConfirmedWithOkIsChosen) {
  std::vector<std::array<std::string, 3>> lines;
  std::vector<int> widths;
  std::vector<std::string> headers;
  // The replies run in order inside kChooseWindow. They read the list, save a screenshot,
  // double-click row 1 of certificateList and press OK.
  op.answer(Reply::act(
                [&](QWidget& window) {
                  // An ASSERT here only leaves the lambda. The outer EXPECTs still run, but with
                  // empty vectors.
                  auto* list = window.findChild<QTreeWidget*>();
                  ASSERT_NE(list, nullptr);
                  for (int column = 0; column < 3; ++column) {
                    widths.push_back(list->columnWidth(column));
                    headers.push_back(list->headerItem()->text(column).toStdString());
                  }
                  for (int row = 0; row < list->topLevelItemCount(); ++row) {
                    const QTreeWidgetItem* item = list->topLevelItem(row);
                    lines.push_back({item->text(0).toStdString(), item->text(1).toStdString(),
                                     item->text(2).toStdString()});
                  }
                },
                "read the list")
                .then(Reply::grab(vz::ui::testing::screenshotPath("CDlgChooseCert")))
                .then(Reply::doubleClickLine(1).on("certificateList"))
                .then(Reply::press(Answer::Ok))
                .in(kChooseWindow));
  // The select opens the window and the queued reply drives it. Its result is checked against what
  // the reply read from the list.
  const Selected chosen = select(PELLIX_KEY_USE_SIGNING, PELLIX_FILTER_ISSUER, caRootBase64());
  EXPECT_EQ(op.shown(), kChoiceShown);
  EXPECT_EQ(headers, (std::vector<std::string>{"证书用户", "证书颁发者", "用途"}));
  EXPECT_EQ(widths, (std::vector<int>{200, 150, 100}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1][1], "Vidozozir Demo Root CA");
  EXPECT_EQ(lines[1][2], "签名");
  // The chosen certificate's common name equals row 1's first column, so the double-clicked row is
  // the one returned.
  EXPECT_EQ(subjectCn(chosen.certificate), lines[1][0]);
  EXPECT_EQ(chosen.keySpec, 2u);
  EXPECT_TRUE(std::filesystem::exists(vz::ui::testing::screenshotPath("CDlgChooseCert")));
}

// Four replies are queued and used one per attempt in order: a single click then OK, Cancel, the
// close box, and OK with nothing chosen.
TEST_F(PellixChoiceWindow, ASingleClickOrCancelChoosesNothing) {
  op.answer(Reply::clickLine(0).on("certificateList").then(Reply::press(Answer::Ok)).in(kChooseWindow))
      .answer(Reply::press(Answer::Cancel).in(kChooseWindow))
      .answer(Reply::closeBox().in(kChooseWindow))
      .answer(Reply::press(Answer::Ok).in(kChooseWindow));
  // Every one of the four answers leaves no choice, so each attempt throws kCancelled.
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EQ(failureOf([] { select(PELLIX_KEY_USE_SIGNING); }), kCancelled) << attempt;
  }
  EXPECT_EQ(op.shown().size(), 4u);
}

// Key use 0 lists all four certificates. The usages are sorted because row order is not asserted,
// then compared as two of each kind.
TEST_F(PellixChoiceWindow, UsageColumnOfBothKindsAndASubjectFilterThatLeavesOneRow) {
  std::vector<std::string> usages;
  op.answer(Reply::act(
                [&](QWidget& window) {
                  auto* list = window.findChild<QTreeWidget*>();
                  for (int row = 0; row < list->topLevelItemCount(); ++row) {
                    usages.push_back(list->topLevelItem(row)->text(2).toStdString());
                  }
                },
                "read the usages")
                .then(Reply::press(Answer::Cancel))
                .in(kChooseWindow));
  EXPECT_EQ(failureOf([] { select(0); }), kCancelled);
  std::sort(usages.begin(), usages.end());
  EXPECT_EQ(usages, (std::vector<std::string>{"加密", "加密", "签名", "签名"}));
  // Four candidates, one row left by the subject: no window.
  EXPECT_EQ(subjectCn(select(PELLIX_KEY_USE_ENCRYPTION, PELLIX_FILTER_SUBJECT, "乙单位").certificate), "乙单位");
  EXPECT_EQ(op.shown().size(), 1u);
}

// ---- limits and SoftHSM2 ----------------------------------------------------

TEST_F(PellixStore, CertificatesBeyondTheTwentiethAreNotConsidered) {
  SoftKeySpec spec = keySpec("VZ00000000000001", "示范单位");
  // The key is created without its enrolled certificates. Its only certificates are the 21
  // imported below.
  spec.enrol = false;
  keys.createKey(spec);
  auto key = vz::test::rsaKey(1024, 4);
  // One key pair, written once, is paired with every one of the 21 certificates.
  vz::test::writePrivateKeyPem(key.get(), keys.path() / "pair.key");
  std::vector<Bytes> certificates;
  // Each certificate gets serial i and CN "Holder i" and goes into its own container Ci as a
  // signing certificate, so all 21 are distinct.
  for (int i = 1; i <= 21; ++i) {
    vz::test::CertSpec certSpec;
    certSpec.serial = {static_cast<std::uint8_t>(i)};
    certSpec.subject = {{"CN", "Holder " + std::to_string(i)}};
    certSpec.keyUsage = "digitalSignature";
    certificates.push_back(vz::test::makeCertificate(certSpec, key.get(), key.get()));
    // The same cert.der file is overwritten on every round, just before the tool imports it.
    const auto file = keys.path() / "cert.der";
    vz::test::writeFile(file, std::string(certificates.back().begin(), certificates.back().end()));
    keys.tool("import VZ00000000000001 --cert " + vz::test::shellQuote(file.string()) + " --key " +
              vz::test::shellQuote((keys.path() / "pair.key").string()) + " --pin 12345678 --usage signing" +
              " --container C" + std::to_string(i));
  }
  // certificates[19] is the twentieth and is found by exact-certificate mode. The twenty-first,
  // certificates[20], is not considered, so the call throws kNoCertificate.
  EXPECT_EQ(select(2, 2, vz::base64::encode(certificates[19])).certificate, certificates[19]);
  EXPECT_EQ(failureOf([&] { select(2, 2, vz::base64::encode(certificates[20])); }), kNoCertificate);
}

// A SoftHSM2 token enrolled with a holder gives one encryption and one signing certificate. The
// provider name is the token's own, and the containers keep the -ENC and -SIGN endings.
TEST(PellixSoftHsmStore, EnrolledTokenGivesBothCertificatesWithTheirKeySpecs) {
  vz::test::SoftHsmDir hsm;
  hsm.initToken({.label = "HSM Key", .enrol = true, .holder = "示范单位"});
  Operator op;
  const Selected encryption = select(1, 3, caRootBase64());
  const Selected signing = select(2, 3, caRootBase64());
  EXPECT_EQ(encryption.provider, "SoftHSM project SoftHSM v2");
  EXPECT_EQ(encryption.keySpec, 1u);
  EXPECT_EQ(signing.keySpec, 2u);
  EXPECT_TRUE(encryption.container.ends_with("-ENC")) << encryption.container;
  EXPECT_TRUE(signing.container.ends_with("-SIGN")) << signing.container;
  EXPECT_EQ(subjectCn(signing.certificate), "示范单位");
  EXPECT_TRUE(op.shown().empty());
}

}  // namespace
