// Helpers of the packet tests: a fresh temporary directory per test, whole
// files as bytes, and a disk that fills up on demand.
#pragma once

#include <gtest/gtest.h>

#include "common/faultenv.h"
#include "common/files.h"
#include "common/tempdir.h"
#include "platform/env.h"
