// A test fixture for clients of the stand-in peers: a program folder of its own whose
// settings trust the test CA, and libcurl started once per test suite.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "DAL/HttpHelper.h"
#include "peers/TestCerts.h"
#include "support/TestSupport.h"

namespace peers {

class PeerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }
  void SetUp() override { WriteSettings(""); }
  // settings.ini = the CaBundle line + `ini`.
  void WriteSettings(const std::string& ini) { dir_.WriteSettings(CaBundleSetting() + ini); }

  testsupport::TempProgramDir dir_;
};

}  // namespace peers
