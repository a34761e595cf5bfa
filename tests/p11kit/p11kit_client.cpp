// The client that p11kit_test runs in a p11-kit configuration of its own
// (tests/support/p11kit_home.h), possibly as another user: what the token
// store, the seal manager and the certificate store make of the keys that the
// configured module shows. Each case checks what the parent expects, given in
// the environment:
//   VZ_EXPECT_SERIALS  the serials ListToken gives, blank padding removed,
//                      joined by "," (empty: no key)
//   VZ_EXPECT_PROVIDER the provider name of the chosen signing certificate
//   VZ_KEY_PIN         the user PIN that the PIN window is given
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Pellix.h"
#include "seals/manager/single_key.h"
#include "tokenstore/Olbrith.h"
#include "ui/testing/operator.h"

namespace {

using vz::ui::Answer;
using vz::ui::testing::Operator;
using vz::ui::testing::Reply;

std::string expected(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::set<std::string> expectedSerials() {
  std::set<std::string> serials;
  std::istringstream list(expected("VZ_EXPECT_SERIALS"));
  for (std::string serial; std::getline(list, serial, ',');) {
    if (!serial.empty()) serials.insert(serial);
  }
  return serials;
}

std::string unpadded(const char* serial) {
  std::string text(serial);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TEST(Client, ListsTheKeysAndOpensEach) {
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(500));
  std::vector<char*> pointers;
  for (auto& buffer : buffers) pointers.push_back(buffer.data());
  unsigned long count = 99;
  ASSERT_EQ(ListToken(pointers.data(), &count), 1);
  const std::set<std::string> serials = expectedSerials();
  ASSERT_EQ(count, serials.size());
  std::set<std::string> listed;
  for (unsigned long i = 0; i < count; ++i) listed.insert(unpadded(pointers[i]));
  EXPECT_EQ(listed, serials);
  for (unsigned long i = 0; i < count; ++i) {
    unsigned long session = 0;
    ASSERT_EQ(OpenDevice(&session, pointers[i]), 1) << pointers[i];
    char serial[17] = {};
    unsigned long length = 0;
    EXPECT_EQ(GetCardID(session, serial, &length), 1);
    EXPECT_STREQ(serial, pointers[i]);
    unsigned long again = 0;
    EXPECT_EQ(OpenDevice(&again, pointers[i]), 0) << "a second OpenDevice while the key is open";
    unsigned long whileOpen = 0;
    EXPECT_EQ(ListToken(pointers.data(), &whileOpen), 0) << "ListToken while the key is open";
    CloseDevice(session);
  }
}

// The seal manager reads the one key's serial: no key, or several, are told
// as the users see it.
TEST(Client, SealManagerTellsWhatIsWrongWithTheKeys) {
  const std::set<std::string> serials = expectedSerials();
  Operator op;
  std::vector<std::string> texts;
  if (serials.empty()) texts.push_back("请插入USBKEY后再试");
  if (serials.size() > 1) texts.push_back("请只保留一个USBKEY与电脑连接");
  if (serials.size() != 1) texts.push_back("获取USBKEY 设备序号失败！");
  for (std::size_t i = 0; i < texts.size(); ++i) op.answer(Reply::press(Answer::Ok));
  const auto serial = vz::seals::readKeySerial(nullptr);
  std::vector<std::string> shown;
  for (const auto& box : op.shown()) shown.push_back(box.text);
  EXPECT_EQ(shown, texts);
  if (serials.size() == 1) {
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(unpadded(serial->c_str()), *serials.begin());
  }
}

TEST(Client, PellixSignsWithTheKey) {
  Operator op;
  op.answer(Reply::type(expected("VZ_KEY_PIN")).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  const std::string content = "through p11-kit";
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  try {
    char provider[300] = {}, container[300] = {};
    std::uint32_t type = 0, keySpec = 0, length = 0;
    unsigned char certificate[4096];
    ORVSelCert(PELLIX_KEY_USE_SIGNING, 0, "", 0, provider, container, &type, &keySpec, certificate, &length);
    EXPECT_EQ(std::string(provider), expected("VZ_EXPECT_PROVIDER"));
    std::vector<unsigned char> record(5000);
    std::uint32_t recordLength = static_cast<std::uint32_t>(record.size());
    ORVSignData(bytes, content.size(), nullptr, 0, record.data(), &recordLength);
    ORVVerifyData(bytes, content.size(), record.data(), recordLength);
  } catch (const char* failure) {
    FAIL() << failure;
  }
}

}  // namespace
