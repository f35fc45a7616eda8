/*
 * Checks that settings fall back to defaults and that a settings file overrides them key by key.
 */
#include "Utils/Settings.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(Settings, MissingFileMeansDefaults) {
  testsupport::TempProgramDir prog;
  const Settings& s = GetSettings();
  EXPECT_EQ(s.DbKey, "QorbelTandivKresum");
  EXPECT_EQ(s.PeerCodePage, "GBK");
  EXPECT_EQ(s.MaxReplyBytes, 64ll << 20);
  EXPECT_TRUE(s.CaBundle.empty());
}

TEST(Settings, FileOverridesKnownKeysAndIgnoresTheRest) {
  testsupport::TempProgramDir prog;
  // Spaces around "=" and a carriage return are tolerated. "abc" isn't a number, so MaxReplyBytes
  // keeps its default.
  prog.WriteSettings("# test\nShareHost = 127.0.0.1:4443\r\nEnvelopeKey=0x21\nMaxReplyBytes=abc\nNoSuchKey=1\n"
                     "DbBusyTimeoutMs=250\nEnvelopeKey2=9\n");
  const Settings& s = GetSettings();
  EXPECT_EQ(s.ShareHost, "127.0.0.1:4443");
  EXPECT_EQ(s.EnvelopeKey, 0x21);
  EXPECT_EQ(s.MaxReplyBytes, 64ll << 20);
  EXPECT_EQ(s.DbBusyTimeoutMs, 250);
}
