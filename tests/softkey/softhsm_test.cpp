// The enrolment against SoftHSM2: the same code makes the same key containers
// on an independent PKCS#11 module.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/pkcs11_module.h"
#include "softkey/enrolment.h"
#include "softkey/pkcs11_client.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/softhsm_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftHsmDir;
using vz::test::SoftHsmTokenSpec;

// SoftHSM2 keeps one uninitialised slot beside the tokens it holds. Two initialised tokens
// therefore give three slots with a token, of which two carry CKF_TOKEN_INITIALIZED.
TEST(SoftHsm, FixtureInitialisesTokensBesideTheFreeOne) {
  SoftHsmDir hsm;
  SoftHsmTokenSpec spec;
  spec.label = "First";
  const std::string first = hsm.initToken(spec);
  spec.label = "Second";
  const std::string second = hsm.initToken(spec);
  // initToken returns the token's serial, which here is 16 characters long and different for each
  // token.
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  Cryptoki cryptoki(vz::test::softhsmModule().string());
  const auto slots = cryptoki.slotsWithToken();
  EXPECT_EQ(slots.size(), 3u) << "two tokens and the uninitialised one";
  int initialised = 0;
  for (CK_SLOT_ID slot : slots) {
    if (cryptoki.tokenInfo(slot).flags & CKF_TOKEN_INITIALIZED) ++initialised;
  }
  EXPECT_EQ(initialised, 2);
}

TEST(SoftHsm, EnrolmentMakesTheSameContainers) {
  SoftHsmDir hsm;
  SoftHsmTokenSpec spec;
  spec.enrol = true;
  spec.holder = "测试单位";
  const std::string serial = hsm.initToken(spec);
  Cryptoki cryptoki(vz::test::softhsmModule().string());
  const auto slot = cryptoki.findToken(serial);
  ASSERT_TRUE(slot);
  TokenSession session(cryptoki, *slot, false);
  session.login(spec.userPin);
  const X509Ptr ca = loadCertificate(vz::test::demoPki() / "ca-root.crt");

  // For each key use, the private key and the certificate are found by the CKA_ID that containerId
  // derives from the container name. Exactly one of each must match.
  for (const KeyUse use : {KeyUse::Signing, KeyUse::Encryption}) {
    const std::string container = containerName(serial, use);
    SCOPED_TRACE(container);
    const auto privateKeys = session.find({numberAttribute(CKA_CLASS, CKO_PRIVATE_KEY),
                                           bytesAttribute(CKA_ID, containerId(container))});
    const auto certificates = session.find({numberAttribute(CKA_CLASS, CKO_CERTIFICATE),
                                            bytesAttribute(CKA_ID, containerId(container))});
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(certificates.size(), 1u);
    const bool signing = use == KeyUse::Signing;
    // The signing key may sign but not decrypt or unwrap, and the encryption key is the reverse.
    EXPECT_EQ(booleanOf(*session.attribute(privateKeys[0], CKA_SIGN)), signing);
    EXPECT_EQ(booleanOf(*session.attribute(privateKeys[0], CKA_DECRYPT)), !signing);
    EXPECT_EQ(booleanOf(*session.attribute(privateKeys[0], CKA_UNWRAP)), !signing);
    EXPECT_EQ(*session.attribute(privateKeys[0], CKA_LABEL), bytesOf(container));
    const Bytes der = *session.attribute(certificates[0], CKA_VALUE);
    // d2i_X509 moves the pointer it is given, so it gets a copy of der.data().
    const unsigned char* in = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(certificate);
    // Each certificate must verify under the demo root CA, and the use read back from it must
    // match the container's.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(useOf(certificate.get()), use);
  }

  // SoftHSM2's signature with the enrolled key verifies under the certificate.
  const std::string container = containerName(serial, KeyUse::Signing);
  const auto key = session.find({numberAttribute(CKA_CLASS, CKO_PRIVATE_KEY), bytesAttribute(CKA_ID, containerId(container))});
  const auto cert = session.find({numberAttribute(CKA_CLASS, CKO_CERTIFICATE), bytesAttribute(CKA_ID, containerId(container))});
  ASSERT_EQ(key.size(), 1u);
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // 256 bytes hold an RSA signature of up to 2048 bits. C_Sign writes the real length into size.
  Bytes data = bytesOf("signed on SoftHSM2"), signature(256);
  CK_ULONG size = signature.size();
  ASSERT_CKR(CKR_OK, cryptoki->C_SignInit(session.handle(), &mechanism, key[0]));
  ASSERT_CKR(CKR_OK, cryptoki->C_Sign(session.handle(), data.data(), data.size(), signature.data(), &size));
  const Bytes der = *session.attribute(cert[0], CKA_VALUE);
  const unsigned char* in = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  // The signature made inside SoftHSM2 is checked by OpenSSL against the enrolled certificate.
  EvpMdCtxPtr verify(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(certificate.get())), 1);
  EXPECT_EQ(EVP_DigestVerify(verify.get(), signature.data(), size, data.data(), data.size()), 1);
}

}  // namespace
}  // namespace vz::softkey::test
