/*
 * Tests the base64 codec. It encodes and decodes standard vectors, skips characters outside the
 * alphabet, and checks how a trailing partial group and zero characters end decoding. It also
 * covers the bounded-buffer decode, which reports the full decoded length and whether it fitted.
 * Round trips run over every length from 0 to 299.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace {

using vz::base64::ZeroEnds;

// Decodes to bytes and copies them into a string so results compare directly with text literals.
// By default a zero character ends decoding only at a group start.
std::string decodeText(std::string_view text, ZeroEnds rule = ZeroEnds::AtGroupStart) {
  const auto bytes = vz::base64::decode(text, rule);
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"A", "QQ=="},
      {"abc", "YWJj"},  {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(vz::base64::encode(plain), text) << plain;
    EXPECT_EQ(decodeText(text), plain) << text;
  }
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(decodeText("YW Jj\r\n"), "abc");
  // The padding character is skipped like any other character outside the alphabet, so a "=" in
  // the middle does not stop decoding.
  EXPECT_EQ(decodeText("=Y=W=J=j="), "abc");
}

TEST(Base64, LastIncompleteGroupYieldsItsWholeBytes) {
  EXPECT_EQ(decodeText("QQ=="), "A");
  EXPECT_EQ(decodeText("QQ"), "A");
  // One leftover character carries only 6 bits, less than a byte, so it yields nothing. "YWI"
  // carries 18 bits, which gives two whole bytes.
  EXPECT_EQ(decodeText("Q"), "");
  EXPECT_EQ(decodeText("YWI"), "ab");
}

TEST(Base64, ZeroCharacterRules) {
  // The constructors that take a length keep the embedded zero; without the length the string
  // would end at it.
  const std::string atStart("YWJj\0YWJj", 9);
  const std::string inside("YW\0Jj", 5);
  EXPECT_EQ(decodeText(atStart, ZeroEnds::AtGroupStart), "abc");
  EXPECT_EQ(decodeText(inside, ZeroEnds::AtGroupStart), "abc");  // skipped inside a group
  EXPECT_EQ(decodeText(inside, ZeroEnds::Anywhere), "a");        // ends wherever it stands
}

TEST(Base64, CapacityOverrunKeepsCountingAndFails) {
  std::uint8_t out[3] = {};
  auto fits = vz::base64::decode("YW Jj\r\n", out, 3, ZeroEnds::AtGroupStart);
  EXPECT_TRUE(fits.fitted);
  EXPECT_EQ(fits.decoded, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");

  std::uint8_t small[2] = {};
  // decoded counts every byte the input holds even past capacity. "YWJjYWJj" is two groups, so 6
  // bytes are counted while only the first 2 are written and fitted is false.
  auto overrun = vz::base64::decode("YWJjYWJj", small, 2, ZeroEnds::AtGroupStart);
  EXPECT_FALSE(overrun.fitted);
  EXPECT_EQ(overrun.decoded, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 2), "ab");

  // A null buffer does not fit even when there are 0 bytes to decode, whereas a real buffer of
  // capacity 0 fits them.
  auto noOutput = vz::base64::decode("Q", nullptr, 0, ZeroEnds::AtGroupStart);
  EXPECT_FALSE(noOutput.fitted);
  auto emptyFits = vz::base64::decode("Q", out, 0, ZeroEnds::AtGroupStart);
  EXPECT_TRUE(emptyFits.fitted);
  EXPECT_EQ(emptyFits.decoded, 0u);
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    const std::string text = vz::base64::encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(vz::base64::decode(text), data);
    // 37 is odd, so i*37 taken modulo 256 runs through every byte value within 256 steps. Encoding
    // happens before each push, so lengths 0 to 299 are covered, and every encoded length is
    // padded to a multiple of 4.
    data.push_back(static_cast<std::uint8_t>(i * 37));
  }
}

}  // namespace
