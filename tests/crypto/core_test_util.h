// What the tests of the crypto core share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "crypto/core/failure.h"

namespace vz::test::core {

// The code of the Failure the action threw; fails the test when it threw none.
inline crypto::Code failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const crypto::Failure& failure) {
    return static_cast<crypto::Code>(failure.code());
  }
  ADD_FAILURE() << "no failure";
  return crypto::Code{};
}

// The bytes with a little-endian value of width bytes written at offset at.
inline std::vector<std::uint8_t> withValue(std::vector<std::uint8_t> bytes, std::size_t at, std::uint64_t value,
                                           int width) {
  for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

}  // namespace vz::test::core
