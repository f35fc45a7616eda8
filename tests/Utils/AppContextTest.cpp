/*
 * Pins down how the disk, monitor and processor texts become a machine hash, and how that hash
 * ends up in the client id. The hash cases use fixed inputs and known digests, Init is run on
 * fresh contexts with such inputs, and the last test compares the shared instance with what is
 * read from the real machine. A temporary program folder is set up before each context is used,
 * because Init derives the data folder from it.
 */
#include "Utils/AppContext.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "Utils/TextHelper.h"
#include "support/TestSupport.h"

namespace {

TEST(MachineHash, InputsSubstitutionsAndDigest) {
  struct Case {
    MachineIdInputs in;
    const wchar_t* input;
  };
  // The processor text loses its first four characters, so 0FEB06A900806A90 gives 06A900806A90. A
  // disk name with a virtual machine's marker replaces both disk and monitor by fixed words, even
  // if the monitor was read; "error" alone does not.
  const Case cases[] = {
      {{L"VMware Virtual S_123", L"DEL4065", L"0FEB06A900806A90"}, L"Desk+Monitor+06A900806A90"},
      {{L"VirtIO_overlayblk0", L"error", L"0FEB06A900806A90"}, L"Desk+Monitor+06A900806A90"},
      {{L"VBOX HARDDISK_VB1", L"error", L"0FEB06A900806A90"}, L"Desk+Monitor+06A900806A90"},
      {{L"vmware disk", L"ABC0001", L"0FEB06A900806A90"}, L"vmware disk+ABC0001+06A900806A90"},  // case matters
      {{L"error", L"error", L"0FEB06A900806A90"}, L"error+error+06A900806A90"},
      {{L"Samsung_SSD_S3Z", L"DEL4065", L"BFEBFBFF000806EC"}, L"Samsung_SSD_S3Z+DEL4065+FBFF000806EC"},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineHashInput(c.in), c.input) << WideToUtf8(c.in.disk);
  EXPECT_EQ(MachineHash(cases[0].in), L"34bfea5730ed6260a16b88df15864f0e");
  EXPECT_EQ(MachineHash(cases[5].in), L"c8270c32371d2aee691f3579bf801a2c");
  // Local-only text: hashed as UTF-8 whatever the peers' code page.
  EXPECT_EQ(MachineHash({L"盘", L"error", L"x"}), L"83c849703f66c905f2c08951b5f67ea3");
}

TEST(AppContext, InitFillsDataFolderAndIdentity) {
  testsupport::TempProgramDir prog;
  MachineIdInputs inputs{L"Samsung_SSD_S3Z", L"DEL4065", L"BFEBFBFF000806EC"};
  AppContext first, second;
  first.Init(inputs);
  second.Init(inputs);
  EXPECT_EQ(first.data_dir, Utf8ToWide(prog.dataDir()));
  // The leading number is matched only by its shape, while the other three parts are fixed by the
  // inputs.
  std::wregex shape(L"([0-9]+)\\|c8270c32371d2aee691f3579bf801a2c\\|v1\\.2\\.16\\|Varnel");
  EXPECT_TRUE(std::regex_match(first.client_id, shape)) << WideToUtf8(first.client_id);
  EXPECT_TRUE(std::regex_match(second.client_id, shape));
  EXPECT_FALSE(first.connected || first.first_done_logged || first.verify_tovi_hash);
  EXPECT_EQ(first.GetApiBase(), L"");
  first.SetApiBase(L"https://link.example/");
  EXPECT_EQ(first.GetApiBase(), L"https://link.example/");
  // The largest 32-bit unsigned value must not be printed as -1.
  EXPECT_EQ(BuildClientId(4294967295u, L"h"), L"4294967295|h|v1.2.16|Varnel");
}

TEST(AppContext, DataFolderThatCannotBeMadeStaysEmpty) {
  testsupport::TempProgramDir prog;
  std::filesystem::remove_all(prog.dataDir());
  // A plain file takes the folder's name, so the folder cannot be created. The identity must be
  // built all the same.
  ASSERT_TRUE(testsupport::WriteFile(prog.dir() + "data", "in the way"));
  AppContext ctx;
  ctx.Init({L"error", L"error", L"error"});
  EXPECT_EQ(ctx.data_dir, L"");
  EXPECT_FALSE(ctx.client_id.empty());
}

TEST(AppContext, InstanceReadsThisMachine) {
  testsupport::TempProgramDir prog;
  AppContext& ctx = AppContext::Instance();
  EXPECT_EQ(&ctx, &AppContext::Instance());
  EXPECT_TRUE(std::regex_match(ctx.client_id, std::wregex(L"[0-9]+\\|[0-9a-f]{32}\\|v1\\.2\\.16\\|Varnel")))
      << WideToUtf8(ctx.client_id);
  // The hash is the 32 characters after the first "|".
  EXPECT_EQ(ctx.client_id.substr(ctx.client_id.find(L'|') + 1, 32), MachineHash(ReadMachineIdInputs()));
}

}  // namespace
