// A fresh directory under /tmp for one test, removed with the object.
#pragma once

#include "common/tempdir.h"

namespace qv::test {

class TestDir : public TempDir {
 public:
  TestDir() : TempDir("qv-outb") {}
};

}  // namespace qv::test
