// What the tests of the crypto core share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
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

// bytes[from, to), bounds checked.
inline std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  if (from > to || to > bytes.size()) throw std::out_of_range("slice beyond the bytes");
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The bytes with a little-endian value of width bytes written at offset at.
inline std::vector<std::uint8_t> withValue(std::vector<std::uint8_t> bytes, std::size_t at, std::uint64_t value,
                                           unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

}  // namespace vz::test::core
