// The whole road of a seal with the real client pieces: a software USB key
// enrolled under the demo CA, its certificates and signatures made by
// libPellix.so, every request sent by libTurvex.so's UploadFile, and the
// reference server answering, with the operator making the seal in between.
#include <gtest/gtest.h>

#include <cstring>

#include "application/record/application_record.h"
#include "appserver/operator_commands.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/gbk.h"
#include "common/guid.h"
#include "crypto/Pellix.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/server_fixture.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"
#include "transfer/Turvex.h"
#include "ui/testing/operator.h"

namespace vz::test {
namespace {

using pellix::failureOf;
using pellix::typePin;
using ui::testing::Operator;
namespace protocol = vz::protocol;

constexpr char kPin[] = "12345678";
const std::string kGif = std::string("GIF89a") + std::string(300, '\x11');

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ORVClearCert();
    ASSERT_TRUE(turvex_.open((libDir() / TURVEX_LIBRARY).string())) << turvex_.error();
    upload_ = turvex_.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
    ASSERT_NE(upload_, nullptr);
  }
  void TearDown() override { ORVClearCert(); }

  // Plugs in a key of the test's own (the module keeps a PIN it accepted for
  // the whole process, per key) and answers its PIN window.
  void plugKey(const std::string& serial) {
    SoftKeySpec spec;
    spec.serial = serial;
    keys_.createKey(spec);
    op_.answer(typePin(kPin));
  }

  // The key's serial as the programs read it.
  std::string keySerial() {
    char serial[OLBRITH_SERIAL_LENGTH + 1] = {};
    char* serials[OLBRITH_LIST_BUFFERS];
    char buffers[OLBRITH_LIST_BUFFERS][OLBRITH_SERIAL_LENGTH + 1] = {};
    for (int i = 0; i < OLBRITH_LIST_BUFFERS; ++i) serials[i] = buffers[i];
    unsigned long count = OLBRITH_LIST_BUFFERS, session = 0, length = sizeof serial;
    EXPECT_EQ(ListToken(serials, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(OpenDevice(&session, serials[0]), 1);
    EXPECT_EQ(GetCardID(session, serial, &length), 1);
    EXPECT_EQ(CloseDevice(session), 1);
    return std::string(serial, std::strlen(serial));
  }

  pellix::Bytes certificate(std::uint32_t keyUse) {
    return pellix::select(keyUse, PELLIX_FILTER_ISSUER, config::caRootBase64()).certificate;
  }

  std::string send(std::string_view path, const std::filesystem::path& file, const std::string& uploadName,
                   const std::string& fields) {
    return upload_(server_.url(path), file.string(), uploadName, std::string(protocol::kFileField), fields,
                   std::string(protocol::kFieldSeparator));
  }

  // Writes the challenge and signs it with the current certificate, as the
  // seal manager does for each request.
  std::string signChallenge() {
    const auto challenge = dir_.path() / protocol::kChallengeFileName;
    writeFile(challenge, std::string(protocol::kChallengeContent));
    unsigned char out[PELLIX_SIGN_RESULT_CAPACITY];
    std::uint32_t length = sizeof out;
    ORVSignFile(challenge.c_str(), nullptr, 0, out, &length);
    return base64::encode(std::span<const std::uint8_t>(out, length));
  }
  std::string signedRequest(std::string_view path, const std::string& ukid, const std::string& sealId) {
    return send(path, dir_.path() / protocol::kChallengeFileName, newGuidText() + std::string(protocol::kChallengeUploadSuffix),
                protocol::signedRequestFields(ukid, sealId, signChallenge()));
  }

  SoftKeyDir keys_;
  TempDir dir_;
  TestServer server_;
  DynamicLibrary turvex_;
  TurvexUploadFileFn upload_ = nullptr;
  Operator op_;
};

TEST_F(EndToEndTest, ApplicationToDecryptedSeal) {
  plugKey("VZE2E00000000001");
  const std::string ukid = keySerial();
  ASSERT_EQ(ukid.size(), 16u);
  const pellix::Bytes encCert = certificate(PELLIX_KEY_USE_ENCRYPTION);
  const pellix::Bytes signCert = certificate(PELLIX_KEY_USE_SIGNING);  // now the current certificate

  // Apply: the archive enveloped for the platform certificate, posted with its record.
  const std::string archive = zipBytes(20000);
  const auto source = dir_ / "申请材料.zip";
  writeFile(source, archive);
  const std::string packageName = newGuidText() + ".enc";
  const pellix::Bytes platform = platformCertificate();
  ORVEncryptFile(source.c_str(), (dir_ / packageName).c_str(), platform.data(),
                 static_cast<std::uint32_t>(platform.size()), nullptr, 0);
  const application::ApplicationRecord record{*utf8ToGbk("申请材料.zip"), *utf8ToGbk("张三"), "13800000000",
                                              *utf8ToGbk("示范单位公章"),  *utf8ToGbk("示范单位"), ukid,
                                              base64::encode(encCert),     base64::encode(signCert),
                                              std::string(application::sealTypeOf("企业公章"))};
  const std::string uploaded =
      send(protocol::kUploadPath, dir_ / packageName, packageName, application::writeApplicationRecord(record));
  ASSERT_TRUE(uploaded.starts_with("UPLOADSUCCESS ")) << uploaded;
  const std::string id = uploaded.substr(14);
  EXPECT_EQ(readFile(server_.store().find(id)->archive), archive);

  // Nothing made yet; the application waits.
  EXPECT_FALSE(protocol::readDownloadListReply(signedRequest(protocol::kDownloadListPath, ukid, "")).has_value());
  const auto states = protocol::readApplicationStatesReply(signedRequest(protocol::kApplicationStatesPath, ukid, ""));
  ASSERT_EQ(states.states.size(), 1u);
  EXPECT_EQ(states.states[0].code, "1");

  // The operator makes the seal; the key lists and fetches it.
  writeFile(dir_ / "seal.gif", kGif);
  appserver::makeSeal(server_.store(), id, dir_ / "seal.gif", "label", {0x01, 0x02});
  const std::string listReply = signedRequest(protocol::kDownloadListPath, ukid, "");
  const auto list = protocol::readDownloadListReply(listReply);
  ASSERT_TRUE(list.has_value()) << listReply;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].sealId, id);
  EXPECT_EQ(gbkToUtf8Lossy((*list)[0].sealName), "示范单位公章");

  const auto packageText = protocol::readSealDownloadReply(signedRequest(protocol::kSealDownloadPath, "", id));
  ASSERT_TRUE(packageText.has_value());
  std::vector<std::uint8_t> buffer = protocol::decodeSealPackageText(*packageText);
  std::uint64_t length = buffer.size();
  ORVDecryptData(buffer.data(), &length, nullptr, 0);
  buffer.resize(length);
  const auto package = protocol::parseSealPackage(buffer);
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(std::string(package->picture.begin(), package->picture.end()), kGif);
  EXPECT_EQ(package->tag, (protocol::PictureTag{0x01, 0x02}));
  EXPECT_TRUE(op_.failures().empty());
}

TEST_F(EndToEndTest, RequestsOfAKeyThatNeverAppliedAreRefused) {
  plugKey("VZE2E00000000002");
  certificate(PELLIX_KEY_USE_SIGNING);
  const std::string ukid = keySerial();
  const std::string refused = signedRequest(protocol::kDownloadListPath, ukid, "");
  EXPECT_EQ(refused, "REFUSED: no application was made with the key " + ukid);
  EXPECT_FALSE(protocol::readDownloadListReply(refused).has_value());
  // A state reply without markers is what the seal manager reports as bad data.
  EXPECT_EQ(protocol::readApplicationStatesReply(signedRequest(protocol::kApplicationStatesPath, ukid, "")).status,
            protocol::StatesReplyStatus::Malformed);
}

}  // namespace
}  // namespace vz::test
