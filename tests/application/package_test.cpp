// The pieces of an application below the windows: the unit name taken from a
// certificate's subject text, the archive's size check, and the upload's six
// texts as libTurvex.so sends them.
#include <gtest/gtest.h>

#include "application/package.h"
#include "application/upload.h"
#include "tests/application/senmora_fixture.h"
#include "tests/support/raw_http_server.h"

namespace vz::test::senmora {
namespace {

using application::ArchiveSize;

TEST(SenmoraUnitName, IsWhatFollowsTheFirstCnUpToTheNextComma) {
  struct Case {
    const char* subject;
    const char* unit;
  };
  // The unit is the value of the first CN, wherever it stands among the other names; no CN, or an
  // empty one, gives an empty unit.
  for (const Case& c : {Case{"C=CN, O=测试单位, CN=示范单位", "示范单位"},
                        Case{"C=CN, CN=示范单位, O=测试单位", "示范单位"},
                        Case{"CN=甲, CN=乙", "甲"},
                        Case{"C=CN, O=测试单位", ""},
                        Case{"C=CN, CN=", ""}}) {
    EXPECT_EQ(application::unitNameOf(c.subject), c.unit) << c.subject;
  }
}

TEST(SenmoraArchiveCheck, TakesFiveMebibytesAndNotAByteMore) {
  TempDir dir;
  // 5 * 1024 * 1024 = 5,242,880 bytes is the largest size that fits; 5,242,881 is refused, and an
  // empty file still fits.
  EXPECT_EQ(application::checkArchive(writeArchive(dir / "limit.zip", 5 * 1024 * 1024)), ArchiveSize::Fits);
  EXPECT_EQ(application::checkArchive(writeArchive(dir / "over.zip", 5 * 1024 * 1024 + 1)), ArchiveSize::TooLarge);
  EXPECT_EQ(application::checkArchive(writeArchive(dir / "empty.zip", 0)), ArchiveSize::Fits);
  // A missing file and a directory both count as unreadable rather than as a size.
  EXPECT_EQ(application::checkArchive(dir / "missing.zip"), ArchiveSize::Unreadable);
  EXPECT_EQ(application::checkArchive(dir.path()), ArchiveSize::Unreadable);
}

TEST(SenmoraUpload, SendsThePackageUnderItsNameWithTheRecordAsFields) {
  TempDir dir;
  writeFile(dir / "package.enc", "enveloped bytes");
  // Every request gets the same reply, whose body holds the success marker between other text.
  RawHttpServer server([](const RecordedRequest&) { return ScriptedReply{httpReply("x UPLOADSUCCESS y")}; });
  // The record's UKID carries trailing blanks, which the sent field must keep, as checked below.
  const application::UploadRequest request{server.url("/SealUserApply/doupload.jsp"), (dir / "package.enc").string(),
                                           "0A1B2C3D-0000-4000-8000-000000000000.enc",
                                           "FILENAME=a.zip,NAME=n,PHONE=p,SEALNAME=s,UNITNAME=u,UKID=VZ01          ,"
                                           "ENCCERT=e,SIGNCERT=s,SEALTYPE=1"};
  const std::optional<std::string> reply = application::postPackage(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(application::uploadAccepted(*reply));
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.target, "/SealUserApply/doupload.jsp");
  // Fragments of the multipart body: each text field under its name with CRLF separators, and the
  // package under field name FIELD with the given file name.
  for (const char* part : {"name=\"UKID\"\r\n\r\nVZ01          \r\n", "name=\"SEALTYPE\"\r\n\r\n1\r\n",
                           "name=\"FIELD\"; filename=\"0A1B2C3D-0000-4000-8000-000000000000.enc\"",
                           "\r\n\r\nenveloped bytes\r\n"}) {
    EXPECT_NE(sent.body.find(part), std::string::npos) << part;
  }
  // With a library name that cannot be loaded, postPackage returns nothing.
  EXPECT_FALSE(application::postPackage(request, "libNoSuchTurvex.so").has_value());
}

// The marker is matched case-sensitively anywhere in the text; an empty reply is a refusal.
TEST(SenmoraUpload, SuccessIsTheMarkerAnywhereInTheReply) {
  EXPECT_TRUE(application::uploadAccepted("UPLOADSUCCESS 1"));
  EXPECT_TRUE(application::uploadAccepted("<p>UPLOADSUCCESS</p>"));
  EXPECT_FALSE(application::uploadAccepted("REFUSED: no"));
  EXPECT_FALSE(application::uploadAccepted("uploadsuccess"));
  EXPECT_FALSE(application::uploadAccepted(""));
}

}  // namespace
}  // namespace vz::test::senmora
