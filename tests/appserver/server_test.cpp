// The application server over HTTP, with the transfer library's upload as
// its client: applications received and refused, signed requests answered
// and refused, the operator's seals downloaded, many clients at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "application/record/application_record.h"
#include "appserver/operator_commands.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/gbk.h"
#include "common/guid.h"
#include "common/unique_fd.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/server_fixture.h"
#include "transfer/upload.h"

namespace vz::test {
namespace {

using application::ApplicationRecord;
namespace protocol = vz::protocol;

// A GIF header followed by filler is enough for makeSeal, which refuses plain text (see
// OperatorCommandsGuardStatesAndSeals).
const std::string kGif = std::string("GIF89a") + std::string(40, '\x07');

class ServerTest : public testing::Test {
 public:
  // adjust lets derived fixtures change ServerOptions before the server starts; an empty function
  // leaves the defaults.
  explicit ServerTest(const std::function<void(appserver::ServerOptions&)>& adjust = {}) : server_(8, adjust) {}

  // The seal name is a parameter so one key can file several distinct applications. Names are sent
  // in GBK as the client does.
  ApplicationRecord recordOf(const TestUser& user, const std::string& sealName = "某某公司公章") {
    return {"papers.zip", *utf8ToGbk("李四"), "010-1234", *utf8ToGbk(sealName), *utf8ToGbk("某某公司"),
            user.ukid, base64::encode(user.encCert), base64::encode(user.signCert), "0"};
  }

  // Posts an application as the seal application program does.
  std::string upload(const std::string& fields, const std::string& archive, const std::string& envelopeName,
                     const Bytes& recipient = platformCertificate(), const std::string& fileField = "FIELD") {
    const std::string name = newGuidText() + ".enc";
    // The archive is enveloped for recipient under envelopeName, which the server compares with
    // FILENAME. The result is then written to a fresh GUID-named file so that concurrent uploads
    // never share a path.
    envelopeFor(recipient, archive, envelopeName, work_ / name);
    // The file part name and the "," separator match what the server expects; passing another
    // fileField is how FilePartMisnamed gets refused.
    return transfer::uploadFile({server_.url(protocol::kUploadPath), (work_ / name).string(), name, fileField, fields, ","})
        .text;
  }
  std::string upload(const ApplicationRecord& record, const std::string& archive = zipBytes(300)) {
    return upload(application::writeApplicationRecord(record), archive, record.fileName);
  }
  // The id is whatever follows the prefix: "UPLOADSUCCESS abc" gives "abc".
  std::string applicationIdOf(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("UPLOADSUCCESS ")) << reply;
    return reply.substr(std::string("UPLOADSUCCESS ").size());
  }

  // Sends a signed request as the seal manager does.
  std::string ask(std::string_view path, const std::string& fields, const std::string& challenge = "1111111111") {
    // Each request writes its challenge to a fresh file. The default text "1111111111" is the
    // challenge the server accepts (see FileIsNotTheChallenge).
    const std::string file = (work_ / newGuidText()).string();
    writeFile(file, challenge);
    return transfer::uploadFile({server_.url(path), file, newGuidText() + ".sig", "FIELD", fields, ","}).text;
  }
  // The signer and the claimed UKID are separate, so tests can sign with one key while claiming
  // another's UKID.
  std::string askAsKey(std::string_view path, const TestUser& signer, const std::string& ukid) {
    return ask(path, protocol::signedRequestFields(ukid, "", signValue(signer, "1111111111")));
  }
  std::string askForSeal(const TestUser& signer, const std::string& sealId) {
    // Seal downloads name the seal by SEALID and send no UKID.
    return ask(protocol::kSealDownloadPath, protocol::signedRequestFields("", sealId, signValue(signer, "1111111111")));
  }

  void makeSealFor(const std::string& id, const std::string& picture = kGif) {
    writeFile(work_ / "seal.gif", picture);
    // The label "XYZ" and tag {0x01, 0x02} are what the round trip later expects in the decrypted
    // package. Making the seal moves the application to state "7".
    appserver::makeSeal(server_.store(), id, work_ / "seal.gif", "XYZ", {0x01, 0x02});
  }

  // An accepted or refused upload must leave nothing behind in the incoming staging directory.
  bool nothingStaged() const { return std::filesystem::is_empty(server_.dataDir() / "incoming"); }

  TempDir keys_;
  TempDir work_;
  TestServer server_;  // after keys_ and work_, so that it stops before they go
  // UKIDs are 16 characters with a trailing space, as the key serials are padded.
  TestUser alice_ = makeUser(keys_.path(), "ALICE0123456789 ", 1);
  TestUser bob_ = makeUser(keys_.path(), "BOB000000000042 ", 2);
};

// A new application is stored in state "1" with its record unchanged and its archive stored
// decrypted, byte for byte.
TEST_F(ServerTest, ApplicationToInstalledSealRoundTrip) {
  const std::string archive = zipBytes(5000);
  const std::string id = applicationIdOf(upload(recordOf(alice_), archive));

  const auto stored = server_.store().list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].state, "1");
  EXPECT_EQ(stored[0].record, recordOf(alice_));
  EXPECT_EQ(readFile(stored[0].archive), archive);
  EXPECT_TRUE(nothingStaged());

  // Nothing made yet: an empty list, and one waiting application.
  EXPECT_EQ(askAsKey(protocol::kDownloadListPath, alice_, alice_.ukid), "ORVB####ORVE");
  const protocol::StatesReply waiting =
      protocol::readApplicationStatesReply(askAsKey(protocol::kApplicationStatesPath, alice_, alice_.ukid));
  ASSERT_EQ(waiting.status, protocol::StatesReplyStatus::Valid);
  ASSERT_EQ(waiting.states.size(), 1u);
  EXPECT_EQ(waiting.states[0].code, "1");
  EXPECT_EQ(waiting.states[0].sealName, *utf8ToGbk("某某公司公章"));
  // The state's time is the stored received time, not the request time.
  EXPECT_EQ(waiting.states[0].time, stored[0].received);

  makeSealFor(id);
  const auto list = protocol::readDownloadListReply(askAsKey(protocol::kDownloadListPath, alice_, alice_.ukid));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (protocol::MadeSeal{id, *utf8ToGbk("某某公司公章")}));

  const auto packageText = protocol::readSealDownloadReply(askForSeal(alice_, id));
  ASSERT_TRUE(packageText.has_value());
  // The package is enveloped for the applicant's encryption certificate, so only alice's
  // encryption key opens it, and it matches what writeSealPackage produces.
  const Bytes package = openDataEnvelope(protocol::decodeSealPackageText(*packageText), alice_.encKeyFile);
  EXPECT_EQ(package, protocol::writeSealPackage("XYZ", {0x01, 0x02}, Bytes(kGif.begin(), kGif.end())));
}

// The 5 MiB limit (5242880 bytes) is inclusive; one byte more is refused in
// ArchiveOverFiveMebibytes.
TEST_F(ServerTest, ArchiveOfExactlyFiveMebibytesIsAccepted) {
  applicationIdOf(upload(recordOf(alice_), zipBytes(5 * 1024 * 1024)));
  EXPECT_EQ(server_.store().list().size(), 1u);
}

struct BadUpload {
  const char* label;
  // Each case gets the fixture, alice and the stranger, and returns the server's reply text.
  std::function<std::string(ServerTest&, const TestUser& user, const TestUser& stranger)> send;
  std::string reason;
};
void PrintTo(const BadUpload& c, std::ostream* out) { *out << c.label; }

class UploadRefusalTest : public ServerTest, public testing::WithParamInterface<BadUpload> {
 public:
  // Certificates the server refuses as not issued by the CA root (see CertificatesOfAnotherCa).
  TestUser stranger_ = makeUser(keys_.path(), "STRANGER0000001 ", 3, false);
};

// A refusal must start with "REFUSED: ", carry its reason, never mention success, and leave both
// the store and the staging directory empty.
TEST_P(UploadRefusalTest, IsRefusedAndNothingIsStored) {
  const std::string reply = GetParam().send(*this, alice_, stranger_);
  EXPECT_TRUE(reply.starts_with("REFUSED: ")) << reply;
  EXPECT_NE(reply.find(GetParam().reason), std::string::npos) << reply;
  EXPECT_EQ(reply.find("UPLOADSUCCESS"), std::string::npos);
  EXPECT_TRUE(server_.store().list().empty());
  EXPECT_TRUE(nothingStaged());
}

// Uploads the user's record with one change made to it.
std::string uploadEdited(ServerTest& t, const TestUser& user, const std::function<void(ApplicationRecord&)>& edit) {
  ApplicationRecord record = t.recordOf(user);
  edit(record);
  return t.upload(record);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UploadRefusalTest,
    testing::Values(
        BadUpload{"NotAnArchive", [](auto& test, auto& u, auto&) { return test.upload(test.recordOf(u), "hello"); },
                  "does not hold a zip or rar archive"},
        BadUpload{"RarNamedZip",
                  [](auto& test, auto& u, auto&) { return test.upload(test.recordOf(u), std::string("Rar!\x1a\x07\x00xx", 9)); },
                  "does not match the extension"},
        BadUpload{"NotZipOrRarName",
                  [](auto& test, auto& u, auto&) {
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.fileName = "papers.pdf"; });
                  },
                  "FILENAME does not name a zip or rar archive"},
        BadUpload{"EnvelopeOfAnotherFile",
                  [](auto& test, auto& u, auto&) {
                    // The envelope holds "other.zip" while FILENAME says "papers.zip".
                    return test.upload(application::writeApplicationRecord(test.recordOf(u)), zipBytes(10), "other.zip");
                  },
                  "not FILENAME"},
        BadUpload{"EncryptedForSomeoneElse",
                  [](auto& test, auto& u, auto&) {
                    // The archive is enveloped for the user's own encryption certificate instead
                    // of the platform's.
                    return test.upload(application::writeApplicationRecord(test.recordOf(u)), zipBytes(10), "papers.zip",
                                    u.encCert);
                  },
                  "not encrypted for this server"},
        BadUpload{"ArchiveOverFiveMebibytes",
                  [](auto& test, auto& u, auto&) { return test.upload(test.recordOf(u), zipBytes(5 * 1024 * 1024 + 1)); },
                  "larger than 5242880 bytes"},
        BadUpload{"CertificatesOfAnotherCa", [](auto& test, auto&, auto& s) { return test.upload(test.recordOf(s)); },
                  "not issued by the CA root"},
        BadUpload{"CaRootAsSigningCertificate",
                  [](auto& test, auto& u, auto&) {
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.signCert = config::caRootBase64(); });
                  },
                  "the signing certificate is a CA certificate, not a user's"},
        BadUpload{"EncryptionCertificateAsSigningCertificate",
                  [](auto& test, auto& u, auto&) {
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.signCert = r.encCert; });
                  },
                  "the key usage of the signing certificate does not allow digital signatures"},
        BadUpload{"SigningCertificateAsEncryptionCertificate",
                  [](auto& test, auto& u, auto&) {
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.encCert = r.signCert; });
                  },
                  "the key usage of the encryption certificate does not allow key or data encipherment"},
        BadUpload{"CertificateNotBase64",
                  [](auto& test, auto& u, auto&) {
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.encCert = "not*base64"; });
                  },
                  "ENCCERT is not a Base64 text"},
        BadUpload{"SealNameSplitBySeparator",
                  [](auto& test, auto& u, auto&) {
                    std::string fields = application::writeApplicationRecord(test.recordOf(u, "甲乙"));
                    // Inserts "A," just after the 9 characters of "SEALNAME=", so the GBK name
                    // becomes a separate item with no '='.
                    fields.replace(fields.find("SEALNAME=") + 9, 0, "A,");
                    return test.upload(fields, zipBytes(10), "papers.zip");
                  },
                  "without a name"},
        BadUpload{"SealNameTooLongForASlot",
                  [](auto& test, auto& u, auto&) {
                    // 199 bytes is one over the 198-byte limit; a 198-byte name is accepted in
                    // OperatorCommandsGuardStatesAndSeals.
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.sealName = std::string(199, 'n'); });
                  },
                  "SEALNAME is longer than 198 bytes"},
        BadUpload{"SealNameNotGbk",
                  [](auto& test, auto& u, auto&) {
                    // These two bytes are not valid GBK.
                    return uploadEdited(test, u, [](ApplicationRecord& r) { r.sealName = "\xff\xfe"; });
                  },
                  "SEALNAME is not GBK text"},
        BadUpload{"ItemMissing",
                  [](auto& test, auto& u, auto&) {
                    std::string fields = application::writeApplicationRecord(test.recordOf(u));
                    // SEALTYPE is the last item, so erasing from ",SEALTYPE=" to the end removes
                    // exactly that item.
                    fields.erase(fields.find(",SEALTYPE="));
                    return test.upload(fields, zipBytes(10), "papers.zip");
                  },
                  "SEALTYPE is missing"},
        BadUpload{"FilePartMisnamed",
                  [](auto& test, auto& u, auto&) {
                    return test.upload(application::writeApplicationRecord(test.recordOf(u)), zipBytes(10), "papers.zip",
                                    platformCertificate(), "FILE");
                  },
                  "exactly one file part, named FIELD"},
        BadUpload{"PackageNotAnEnvelope",
                  [](auto& test, auto& u, auto&) {
                    writeFile(test.work_ / "junk.enc", "\x01junk");
                    // Posted directly, because the upload helper would envelope the bytes first.
                    return transfer::uploadFile({test.server_.url(protocol::kUploadPath), (test.work_ / "junk.enc").string(),
                                                 "junk.enc", "FIELD",
                                                 application::writeApplicationRecord(test.recordOf(u)), ","})
                        .text;
                  },
                  "not a file envelope"},
        BadUpload{"BodyOverTheServersLimit",
                  [](auto& test, auto&, auto&) {
                    // A 7 MiB body is over the server's body limit and is refused as too large,
                    // whatever its fields say.
                    writeFile(test.work_ / "big.enc", std::string(7 * 1024 * 1024, 'b'));
                    return transfer::uploadFile({test.server_.url(protocol::kUploadPath), (test.work_ / "big.enc").string(),
                                                 "big.enc", "FIELD", "A=1", ","})
                        .text;
                  },
                  "too large"}),
    [](const testing::TestParamInfo<BadUpload>& testCase) { return testCase.param.label; });

// Declared early so that each case's function can take the fixture by reference.
class SignedRequestRefusalTest;
struct BadSignedRequest {
  const char* label;
  std::function<std::string(SignedRequestRefusalTest&)> send;
  std::string reason;
};
void PrintTo(const BadSignedRequest& c, std::ostream* out) { *out << c.label; }

class SignedRequestRefusalTest : public ServerTest, public testing::WithParamInterface<BadSignedRequest> {
 public:
  // Each case starts with a made seal for alice and an unmade application for bob.
  void SetUp() override {
    aliceSeal_ = applicationIdOf(upload(recordOf(alice_)));
    makeSealFor(aliceSeal_);
    bobApplication_ = applicationIdOf(upload(recordOf(bob_, "乙方公章")));
  }
  std::string aliceSeal_, bobApplication_;
  // Uses alice's UKID text on a certificate from outside the CA root, so the refusal must come
  // from the issuer check.
  TestUser stranger_ = makeUser(keys_.path(), "ALICE0123456789 ", 3, false);
};

// Refusals carry no payload markers, so the readers of the seal manager find no payload in them.
TEST_P(SignedRequestRefusalTest, IsRefusedWithoutMarkers) {
  const std::string reply = GetParam().send(*this);
  EXPECT_TRUE(reply.starts_with("REFUSED: ")) << reply;
  EXPECT_NE(reply.find(GetParam().reason), std::string::npos) << reply;
  EXPECT_EQ(reply.find("ORVB"), std::string::npos);
  EXPECT_EQ(reply.find("ORVE"), std::string::npos);
}

// The explicit signing time lets cases sign at times other than now.
std::string listFields(const TestUser& signer, const std::string& ukid, const std::string& time) {
  return protocol::signedRequestFields(ukid, "", signValue(signer, "1111111111", time));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SignedRequestRefusalTest,
    testing::Values(
        BadSignedRequest{"SignValueNotBase64",
                         [](auto& test) { return test.ask(protocol::kDownloadListPath, "UKID=" + test.alice_.ukid + ",SIGNVAL=@@"); },
                         "SIGNVAL is not a Base64 text"},
        BadSignedRequest{"SignValueNotASignResult",
                         [](auto& test) {
                           // "AAAAAAAA" decodes as Base64, but the bytes are not a sign result.
                           return test.ask(protocol::kDownloadListPath, "UKID=" + test.alice_.ukid + ",SIGNVAL=AAAAAAAA");
                         },
                         "not a file sign result"},
        BadSignedRequest{"FileIsNotTheChallenge",
                         [](auto& test) {
                           // Signature and file agree on "2222222222", but that file is not the
                           // challenge.
                           const std::string sig = signValue(test.alice_, "2222222222");
                           return test.ask(protocol::kDownloadListPath, protocol::signedRequestFields(test.alice_.ukid, "", sig),
                                        "2222222222");
                         },
                         "not the challenge"},
        BadSignedRequest{"SignatureOverSomethingElse",
                         [](auto& test) {
                           // The signature covers "2222222222" while the posted file holds the
                           // default "1111111111".
                           const std::string sig = signValue(test.alice_, "2222222222");
                           return test.ask(protocol::kDownloadListPath, protocol::signedRequestFields(test.alice_.ukid, "", sig));
                         },
                         "does not verify"},
        BadSignedRequest{"SignerOfAnotherCa",
                         [](auto& test) { return test.askAsKey(protocol::kDownloadListPath, test.stranger_, test.alice_.ukid); },
                         "not issued by the CA root"},
        BadSignedRequest{"SignedAnHourAgo",
                         [](auto& test) {
                           // An hour behind or ahead of the server clock is refused as not fresh.
                           return test.ask(protocol::kDownloadListPath,
                                        listFields(test.alice_, test.alice_.ukid, signingTime(std::time(nullptr) - 3600)));
                         },
                         "not fresh"},
        BadSignedRequest{"SignedAnHourAhead",
                         [](auto& test) {
                           return test.ask(protocol::kApplicationStatesPath,
                                        listFields(test.alice_, test.alice_.ukid, signingTime(std::time(nullptr) + 3600)));
                         },
                         "not fresh"},
        BadSignedRequest{"TimeIsNoTime",
                         [](auto& test) {
                           // February 30 is no date, so the time cannot be read.
                           return test.ask(protocol::kDownloadListPath, listFields(test.alice_, test.alice_.ukid, "2026-02-30 10:00:00"));
                         },
                         "not a time"},
        BadSignedRequest{"SignedWithTheEncryptionKey",
                         [](auto& test) {
                           // Signs with the encryption key and its certificate, which do not allow
                           // digital signatures.
                           TestUser encrypting = test.alice_;
                           encrypting.signCert = encrypting.encCert;
                           encrypting.signKeyFile = encrypting.encKeyFile;
                           return test.askAsKey(protocol::kDownloadListPath, encrypting, test.alice_.ukid);
                         },
                         "the key usage of the signing certificate does not allow digital signatures"},
        BadSignedRequest{"UnknownUkid",
                         [](auto& test) { return test.askAsKey(protocol::kDownloadListPath, test.alice_, "NOBODY000000000 "); },
                         "no application was made with the key"},
        BadSignedRequest{"AnotherKeysUkid",
                         [](auto& test) { return test.askAsKey(protocol::kApplicationStatesPath, test.bob_, test.alice_.ukid); },
                         "not signed by the key that applied"},
        BadSignedRequest{"AnotherKeysSeal", [](auto& test) { return test.askForSeal(test.bob_, test.aliceSeal_); },
                         "not signed by the key that applied for seal"},
        BadSignedRequest{"SealNotMade", [](auto& test) { return test.askForSeal(test.bob_, test.bobApplication_); },
                         "has not been made"},
        BadSignedRequest{"UnknownSeal",
                         [](auto& test) { return test.askForSeal(test.alice_, "00000000-0000-4000-8000-000000000000"); },
                         "no seal"},
        BadSignedRequest{"SealIdLeavesTheDataFolder", [](auto& test) { return test.askForSeal(test.alice_, "../../etc"); },
                         "no seal"},
        BadSignedRequest{"SealIdOnTheListAddress",
                         [](auto& test) {
                           // The list address accepts UKID and SIGNVAL only.
                           return test.ask(protocol::kDownloadListPath,
                                        protocol::signedRequestFields("", test.aliceSeal_, signValue(test.alice_, "1111111111")));
                         },
                         "unexpected field \"SEALID\""},
        BadSignedRequest{"ExtraField",
                         [](auto& test) {
                           return test.ask(protocol::kDownloadListPath,
                                        listFields(test.alice_, test.alice_.ukid, signingTime()) + ",MORE=1");
                         },
                         "unexpected field \"MORE\""},
        BadSignedRequest{"ReplayedRequest",
                         [](auto& test) {
                           // The first use is served. The same fields 3 s later are refused.
                           const std::string fields = listFields(test.alice_, test.alice_.ukid, signingTime());
                           const std::string first = test.ask(protocol::kDownloadListPath, fields);
                           EXPECT_TRUE(first.starts_with("ORVB####")) << first;
                           test.server_.advanceClock(std::chrono::seconds(3));
                           return test.ask(protocol::kDownloadListPath, fields);
                         },
                         "has been used before"},
        BadSignedRequest{"ReplayedSealDownload",
                         [](auto& test) {
                           // Seal downloads are refused on replay in the same way.
                           const std::string fields =
                               protocol::signedRequestFields("", test.aliceSeal_, signValue(test.alice_, "1111111111"));
                           EXPECT_TRUE(test.ask(protocol::kSealDownloadPath, fields).starts_with("ORVB####"));
                           test.server_.advanceClock(std::chrono::seconds(3));
                           return test.ask(protocol::kSealDownloadPath, fields);
                         },
                         "has been used before"}),
    [](const testing::TestParamInfo<BadSignedRequest>& testCase) { return testCase.param.label; });

// Two addresses and a repeat within the window share one signature; the fourth use, 3 s after the
// first, is refused.
TEST_F(ServerTest, OneSignatureServesEachAddressOnceAndRepeatsWithinTwoSeconds) {
  applicationIdOf(upload(recordOf(alice_)));
  // The seal manager's signing time has whole seconds: two requests within a
  // second carry one signature.
  const std::string fields = listFields(alice_, alice_.ukid, signingTime());
  EXPECT_TRUE(ask(protocol::kDownloadListPath, fields).starts_with("ORVB####"));
  // The same fields are used at the state address; the state reply opens with five '#'.
  EXPECT_TRUE(ask(protocol::kApplicationStatesPath, fields).starts_with("ORVB#####"));
  server_.advanceClock(std::chrono::seconds(1));  // at most 2 s after the first use
  EXPECT_TRUE(ask(protocol::kDownloadListPath, fields).starts_with("ORVB####"));
  server_.advanceClock(std::chrono::seconds(2));  // at least 3 s after it
  EXPECT_EQ(ask(protocol::kApplicationStatesPath, fields), "REFUSED: this signed request has been used before");
}

// Made seals are listed in arrival order, not the order they were made (second before first). The
// application set to "5" and bob's made nothing are left out. The state list still shows all three
// of alice's applications.
TEST_F(ServerTest, ListsOnlyMadeSealsOfTheSignersKeyInArrivalOrder) {
  const std::string first = applicationIdOf(upload(recordOf(alice_, "甲")));
  const std::string second = applicationIdOf(upload(recordOf(alice_, "乙")));
  const std::string waiting = applicationIdOf(upload(recordOf(alice_, "丙")));
  applicationIdOf(upload(recordOf(bob_, "丁")));
  makeSealFor(second);
  makeSealFor(first);
  appserver::setApplicationState(server_.store(), waiting, "5");
  const auto list = protocol::readDownloadListReply(askAsKey(protocol::kDownloadListPath, alice_, alice_.ukid));
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& seal : *list) ids.push_back(seal.sealId);
  const auto stored = server_.store().list();  // arrival order, as the server lists them
  std::vector<std::string> aliceMade;
  for (const auto& a : stored) {
    if (a.id == first || a.id == second) aliceMade.push_back(a.id);
  }
  EXPECT_EQ(ids, aliceMade);
  const auto states = protocol::readApplicationStatesReply(askAsKey(protocol::kApplicationStatesPath, alice_, alice_.ukid));
  std::vector<std::string> codes;
  for (const auto& s : states.states) codes.push_back(gbkToUtf8Lossy(s.sealName) + s.code);
  // Sorted so the check does not depend on the order of the state list.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"丙5", "乙7", "甲7"}));
}

// Eight threads each upload three times and ask for states; the store must end with 1 + 8 × 3 = 25
// applications and nothing staged.
TEST_F(ServerTest, ConcurrentClientsAreAllServed) {
  applicationIdOf(upload(recordOf(alice_)));
  constexpr int kClients = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 3; ++i) {
        // Each upload gets a distinct seal name.
        const std::string sealName = "并发" + std::to_string(c) + "-" + std::to_string(i);
        if (!upload(recordOf(alice_, sealName)).starts_with("UPLOADSUCCESS")) ++failures;
        if (!askAsKey(protocol::kApplicationStatesPath, alice_, alice_.ukid).starts_with("ORVB#####")) ++failures;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_.store().list().size(), 1u + kClients * 3);
  EXPECT_TRUE(nothingStaged());
}

// Sends raw bytes to the server and returns everything it answers.
std::string exchange(int port, const std::string& request) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Failures come back as marker text, so the EXPECT that follows shows them.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "not sent";
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

std::string post(std::string_view path, const std::string& contentType, const std::string& body) {
  // Content-Length is the body's exact size, so each case tests only the fault it names.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
         contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request with more header lines added after its request line.
std::string withHeaders(const std::string& request, const std::string& lines) {
  std::string edited = request;
  // Inserts after the request line, the first "\r\n", before the headers that post() wrote.
  edited.insert(edited.find("\r\n") + 2, lines);
  return edited;
}

std::string manyHeaders(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  return lines;
}

// A form (boundary "xyz") of n small parts.
std::string formOfParts(int n) {
  // Each part repeats name "A"; 60 000 of them go far over the 64-part limit.
  std::string body;
  for (int i = 0; i < n; ++i) body += "--xyz\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1\r\n";
  return body + "--xyz--\r\n";
}

// Each answer is "status|reason"; the reply must start with the status and end with a blank line
// and the reason. The 100 KiB body refused on the list address is smaller than the 5 MiB archive
// that the upload address accepts.
TEST_F(ServerTest, MalformedRequestsAreRefusedWithAReason) {
  struct Malformed {
    std::string request;
    std::string answer;  // status line start and the reason
  };
  const std::string multipart = "multipart/form-data; boundary=xyz";
  const Malformed cases[] = {
      {post(protocol::kUploadPath, multipart, "--xyz\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\nno end"),
       "HTTP/1.1 400 Bad Request|REFUSED: the multipart form does not end"},
      {post(protocol::kUploadPath, multipart, "garbage without any boundary"),
       "HTTP/1.1 400 Bad Request|REFUSED: the multipart form does not start with its boundary"},
      {post(protocol::kUploadPath, "multipart/form-data", "--xyz--\r\n"),
       "HTTP/1.1 400 Bad Request|REFUSED: the multipart form has no usable boundary"},
      {post(protocol::kUploadPath, multipart, formOfParts(60'000)),
       "HTTP/1.1 413 Payload Too Large|REFUSED: the form has more than 64 parts"},
      {withHeaders(post(protocol::kDownloadListPath, multipart, "--xyz--"), "Content-Length: 7\r\n"),
       "HTTP/1.1 400 Bad Request|REFUSED: the request has two Content-Length headers"},
      {withHeaders(post(protocol::kDownloadListPath, multipart, "--xyz--"), std::string("X-Note: a\0b\r\n", 12)),
       "HTTP/1.1 400 Bad Request|REFUSED: a header holds a NUL or another control character"},
      {withHeaders(post(protocol::kDownloadListPath, multipart, "--xyz--"), manyHeaders(101)),
       "HTTP/1.1 431 Request Header Fields Too Large|REFUSED: the request has more than 100 header lines"},
      {withHeaders(post(protocol::kDownloadListPath, multipart, "--xyz--"), "Transfer-Encoding: chunked\r\n"),
       "HTTP/1.1 411 Length Required|REFUSED: a request body must come with a Content-Length, not a Transfer-Encoding"},
      {"POST /SealUserApply/doupload.jsp HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported|REFUSED: only HTTP/1.0 and HTTP/1.1 are served"},
      {post(protocol::kDownloadListPath, "application/x-www-form-urlencoded", "UKID=1&SIGNVAL=2"),
       "HTTP/1.1 400 Bad Request|REFUSED: the request is not a multipart form"},
      {post(protocol::kDownloadListPath, multipart, std::string(100 * 1024, 'x')),
       "HTTP/1.1 413 Payload Too Large|REFUSED: the request is too large"},
      {post("/SealUserApply/other.jsp", "text/plain", "hello"), "HTTP/1.1 404 Not Found|REFUSED: no such address"},
      {"GET /SealUserApply/doupload.jsp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found|REFUSED: no such address"},
  };
  for (const Malformed& c : cases) {
    const std::string reply = exchange(server_.port(), c.request);
    const std::string status = c.answer.substr(0, c.answer.find('|'));
    const std::string reason = c.answer.substr(c.answer.find('|') + 1);
    EXPECT_TRUE(reply.starts_with(status)) << reply;
    // The reason must be the whole body, directly after the blank line that ends the head.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + reason)) << reply;
  }
  // Not one malformed request may store or stage anything.
  EXPECT_TRUE(server_.store().list().empty());
  EXPECT_TRUE(nothingStaged());
}

// A client connection of the test's own from a loopback address of its
// choosing (the server counts connections per client address).
class RawConnection {
 public:
  // Binds to the chosen loopback source before connecting, so the server sees a distinct client
  // address. It throws if either the bind or the connect fails.
  explicit RawConnection(int port, const char* from = "127.0.0.1")
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error(std::string("cannot connect from ") + from);
    }
    // A 20 s receive timeout bounds reply() when the server neither answers nor closes.
    const timeval wait{20, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  bool send(std::string_view bytes) {
    return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything the server answers, until it closes (or 20 s pass).
  std::string reply() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(socket_.get(), buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Whether the server has neither answered nor closed the connection.
  bool open() {
    char byte;
    // A non-blocking peek: EAGAIN means no data and no close. Data, a close (0) or another error
    // all count as not open.
    const ssize_t n = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  UniqueFd socket_;
};

// Sends a byte to each connection now and then, until stopped or until the
// time given has passed.
class Dripper {
 public:
  // Each pass sends "X" to every connection and then sleeps. The loop ends at stop_ or after
  // atMost, whichever comes first.
  Dripper(std::vector<RawConnection*> connections, std::chrono::milliseconds every, std::chrono::seconds atMost)
      : thread_([this, connections, every, atMost] {
          const auto end = std::chrono::steady_clock::now() + atMost;
          while (!stop_ && std::chrono::steady_clock::now() < end) {
            for (RawConnection* c : connections) c->send("X");
            std::this_thread::sleep_for(every);
          }
        }) {}
  // Setting stop_ before joining ends the loop within one interval instead of letting it run to
  // atMost.
  ~Dripper() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_, so stop_ is initialised before the thread that reads it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Indexes 0, 3, …, 63 (22 connections) drip a head forever. Indexes ≡ 1 (21) send a head
// announcing 1000 body bytes and no body. The other 21 send nothing.
TEST_F(ServerTest, SlowIdleAndSilentConnectionsDoNotHoldUpOthers) {
  applicationIdOf(upload(recordOf(alice_)));
  // 64 connections that hold on: a head that comes a byte at a time, a body
  // announced and never sent, nothing at all.
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<RawConnection*> dripping;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_.port()));
    if (i % 3 == 0) {
      slow.back()->send("POST " + std::string(protocol::kDownloadListPath) + " HTTP/1.1\r\n");
      dripping.push_back(slow.back().get());
    } else if (i % 3 == 1) {
      const std::string request = post(protocol::kDownloadListPath, "multipart/form-data; boundary=xyz", std::string(1000, 'x'));
      // The cut ends just after the blank line, the "\r\n\r\n" plus 4.
      slow.back()->send(request.substr(0, request.find("\r\n\r\n") + 4));  // the head alone
    }
  }
  const Dripper drip(dripping, std::chrono::milliseconds(250), std::chrono::seconds(25));
  // Answered while every slow connection is still waiting: none of them
  // holds a worker.
  EXPECT_TRUE(askAsKey(protocol::kApplicationStatesPath, alice_, alice_.ukid).starts_with("ORVB#####"));
  std::size_t stillOpen = 0;
  // Every slow connection must still be open: unanswered and not closed while the signed request
  // was served.
  for (const auto& c : slow) stillOpen += c->open() ? 1u : 0u;
  EXPECT_EQ(stillOpen, slow.size());
}

class BoundedServerTest : public ServerTest {
 public:
  // Small bounds: 4 connections per address, 6 in total, a 1 s head deadline, a 2 s whole-request
  // deadline, and 2 uploads an hour.
  BoundedServerTest()
      : ServerTest([](appserver::ServerOptions& options) {
          options.http.maxConnectionsPerAddress = 4;
          options.http.maxConnections = 6;
          options.http.headDeadline = std::chrono::seconds(1);
          options.http.requestDeadline = std::chrono::seconds(2);
          options.maxUploadsPerHour = 2;
        }) {}
};

TEST_F(BoundedServerTest, ARequestMustArriveWholeWithinItsDeadline) {
  struct Slow {
    std::string start;  // sent at once; then a byte every 100 ms
    std::string answer;
  };
  const Slow cases[] = {
      {"POST /SealUserApply/getDownloadList.jsp HTTP/1.1\r\nX-Slow: ",
       "HTTP/1.1 408 Request Timeout|REFUSED: the request head did not arrive within 1 s"},
      {post(protocol::kDownloadListPath, "multipart/form-data; boundary=xyz", std::string(1000, 'x')).substr(0, 200),
       "HTTP/1.1 408 Request Timeout|REFUSED: the request did not arrive within 2 s"},
  };
  for (const Slow& c : cases) {
    RawConnection connection(server_.port());
    connection.send(c.start);
    // The trickle keeps bytes arriving, so only the deadline of the whole head or request can end
    // the wait. The Dripper stops at the end of each pass.
    const Dripper drip({&connection}, std::chrono::milliseconds(100), std::chrono::seconds(10));
    const std::string reply = connection.reply();
    EXPECT_TRUE(reply.starts_with(c.answer.substr(0, c.answer.find('|')))) << reply;
    EXPECT_TRUE(reply.ends_with(c.answer.substr(c.answer.find('|') + 1))) << reply;
  }
}

TEST_F(BoundedServerTest, ConnectionsBeyondTheBoundsAreAnswered503) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(server_.port(), "127.0.0.1"));
  const std::string perAddress = RawConnection(server_.port(), "127.0.0.1").reply();
  EXPECT_TRUE(perAddress.starts_with("HTTP/1.1 503 Service Unavailable")) << perAddress;
  EXPECT_TRUE(perAddress.ends_with("REFUSED: too many connections from 127.0.0.1 (at most 4)")) << perAddress;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawConnection>(server_.port(), "127.0.0.2"));
  const std::string total = RawConnection(server_.port(), "127.0.0.3").reply();
  EXPECT_TRUE(total.starts_with("HTTP/1.1 503 Service Unavailable")) << total;
  EXPECT_TRUE(total.ends_with("REFUSED: the server has too many connections; try again shortly")) << total;
  for (const auto& c : held) EXPECT_TRUE(c->open());
  // Once they go, the slots are free again.
  held.clear();
  std::string reply;
  // Retries for up to about 1 s, since the server frees the slots only after it notices the
  // closes. Alice never applied here, so the expected answer is the "no application" refusal.
  for (int attempt = 0; attempt < 50 && !reply.starts_with("REFUSED: no application"); ++attempt) {
    reply = askAsKey(protocol::kDownloadListPath, alice_, alice_.ukid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply, "REFUSED: no application was made with the key " + alice_.ukid);
}

// The third upload within the hour is refused and not stored.
TEST_F(BoundedServerTest, UploadsFromOneAddressAreCappedPerHour) {
  applicationIdOf(upload(recordOf(alice_)));
  applicationIdOf(upload(recordOf(alice_)));
  EXPECT_EQ(upload(recordOf(alice_)), "REFUSED: too many uploads from 127.0.0.1: at most 2 an hour");
  EXPECT_EQ(server_.store().list().size(), 2u);
  // Signed requests are not uploads.
  EXPECT_TRUE(askAsKey(protocol::kDownloadListPath, alice_, alice_.ukid).starts_with("ORVB####"));
}

// With umask 0, a fresh directory would come out open. The store must still leave the data
// directory, archives and incoming at owner_all, and must tighten an existing directory that has
// all permissions.
TEST(ApplicationStore, MakesTheDataDirectoryPrivateWhateverTheUmask) {
  TempDir parent;
  const mode_t before = ::umask(0);
  const std::filesystem::path fresh = parent / "fresh";
  { appserver::ApplicationStore store(fresh); }
  ::umask(before);
  std::filesystem::create_directory(parent / "open");
  std::filesystem::permissions(parent / "open", std::filesystem::perms::all);
  { appserver::ApplicationStore store(parent / "open"); }
  for (const std::filesystem::path& dir : {fresh, fresh / "archives", fresh / "incoming", parent / "open"}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all) << dir;
  }
}

TEST_F(ServerTest, OperatorCommandsGuardStatesAndSeals) {
  const std::string id = applicationIdOf(upload(recordOf(alice_, std::string(198, 'n'))));
  // "4" is no known state code; "7" needs a made seal first.
  EXPECT_THROW(appserver::setApplicationState(server_.store(), id, "4"), std::runtime_error);
  EXPECT_THROW(appserver::setApplicationState(server_.store(), id, "7"), std::runtime_error);  // no seal yet
  appserver::setApplicationState(server_.store(), id, "3");
  EXPECT_EQ(server_.store().find(id)->state, "3");

  EXPECT_THROW(makeSealFor(id, "plain text, no picture"), std::runtime_error);
  // 4 + 1 + 198 + 2 + picture must stay within 8192 bytes.
  const std::size_t largest = 8192 - 4 - 1 - 198 - 2;
  // "GIF89a" is 6 bytes, so this picture is 7988 bytes, one too many. The refusal leaves the state
  // at "3".
  EXPECT_THROW(makeSealFor(id, "GIF89a" + std::string(largest - 5, 'p')), std::runtime_error);
  EXPECT_EQ(server_.store().find(id)->state, "3");
  // This picture is exactly 7987 bytes and fits, and the state becomes "7".
  makeSealFor(id, "GIF89a" + std::string(largest - 6, 'p'));
  EXPECT_EQ(server_.store().find(id)->state, "7");
  // The operator types the label in UTF-8; the package carries it in GBK.
  appserver::makeSeal(server_.store(), id, work_ / "seal.gif", "印章", {0, 0});
  const Bytes package = server_.store().readSeal(id);
  const auto view = protocol::parseSealPackage(package);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::string(view->label.begin(), view->label.end()), *utf8ToGbk("印章"));

  std::ostringstream listing;
  appserver::listApplications(server_.store(), listing);
  EXPECT_NE(listing.str().find(id + "\t"), std::string::npos);
  // The listing shows the code with its text and "made" for an application that has a seal.
  EXPECT_NE(listing.str().find("7 制作完毕，可下载\tmade"), std::string::npos) << listing.str();

  appserver::deleteApplication(server_.store(), id);
  EXPECT_TRUE(server_.store().list().empty());
  // Deleting an id that is already gone throws. A later seal request then finds no seal.
  EXPECT_THROW(appserver::deleteApplication(server_.store(), id), std::runtime_error);
  EXPECT_TRUE(askForSeal(alice_, id).starts_with("REFUSED: no seal"));
}

}  // namespace
}  // namespace vz::test
