// A node address from its text, the test failing on text that is not one.
#pragma once

#include <gtest/gtest.h>

#include "addr/netaddr.h"

namespace qv::test {

inline NetAddr addr(const char* text) {
  NetAddr a;
  EXPECT_TRUE(a.parse(text)) << text;
  return a;
}

}  // namespace qv::test
