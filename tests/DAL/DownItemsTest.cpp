/*
 * Pins down three plain record types of the database layer: the values a new record starts with,
 * what a copy carries, and how a user's display name is made. The display name comes from a text
 * search in the info field, not from a JSON parse, so the cases fix what that search accepts.
 */
#include "DAL/DownItems.h"

#include <gtest/gtest.h>

TEST(DownItems, NewRecordsHoldTheTableDefaults) {
  DowningItem d;
  EXPECT_EQ(d.sizedownedstr, L"0B");
  EXPECT_TRUE(d.share_fsid.empty() && d.path.empty() && d.server_filename.empty() && d.sizestr.empty() &&
              d.down_timestr.empty() && d.down_dir.empty() && d.down_state.empty() && d.status_text.empty());
  // The OR of the fields is 0 just when each of them is 0.
  EXPECT_EQ(d.local_mtime | d.down_prog | d.check_state, 0);
  EXPECT_EQ(d.size | d.down_time, 0);
  EXPECT_FALSE(d.isdir);

  DownedItem f;
  EXPECT_TRUE(f.down_id.empty() && f.path.empty() && f.server_filename.empty() && f.sizestr.empty() &&
              f.down_timestr.empty() && f.down_dir.empty() && f.down_file.empty());
  EXPECT_EQ(f.size | f.down_time | f.local_mtime, 0);

  ToviUserItem u;
  EXPECT_TRUE(u.username.empty() && u.info.empty() && u.token.empty() && u.token_sig.empty() && u.display_text.empty());
  EXPECT_EQ(u.userid | u.logtime, 0);
}

TEST(DownItems, CopiesCarryTheFieldsThatAreNotStored) {
  DowningItem d;
  d.share_fsid = L"id";
  d.status_text = L"下载中";
  d.isdir = true;
  d.check_state = 2;
  DowningItem copy = d;
  EXPECT_EQ(copy.share_fsid, L"id");
  EXPECT_EQ(copy.status_text, L"下载中");
  EXPECT_TRUE(copy.isdir);
  EXPECT_EQ(copy.check_state, 2);

  ToviUserItem u;
  u.display_text = L"summary";
  u.token = L"t";
  ToviUserItem assigned;
  assigned = u;
  EXPECT_EQ(assigned.display_text, L"summary");
  EXPECT_EQ(assigned.token, L"t");
}

TEST(DownItems, DisplayNameUsesThePhoneMemberWhenItHasAValue) {
  struct Case {
    const wchar_t* info;
    const wchar_t* want;
  };
  // A value without a closing quote runs to the end of the text, two spaces after the colon match
  // neither form, and where the name occurs twice the first one wins, even inside a nested object.
  const Case cases[] = {
      {L"{\"id\":1,\"phone\":\"13800001111\",\"x\":2}", L"13800001111(小明)"},
      {L"{\"phone\": \"13800001111\"}", L"13800001111(小明)"},
      {L"{\"phone\":\"\"}", L"小明"},
      // An empty tight match ends the search; the spaced form is not tried.
      {L"{\"phone\":\"\",\"phone\": \"139\"}", L"小明"},
      {L"{\"phone\":  \"139\"}", L"小明"},
      {L"{\"name\":\"a\"}", L"小明"},
      {L"", L"小明"},
      {L"{\"phone\":\"13800001111", L"13800001111(小明)"},
      {L"{\"user\":{\"phone\":\"1\"},\"phone\":\"2\"}", L"1(小明)"},
  };
  for (const Case& c : cases) {
    ToviUserItem u;
    u.username = L"小明";
    u.info = c.info;
    EXPECT_EQ(u.GetDisplayName(), c.want) << testing::PrintToString(std::wstring(c.info));
  }
}
