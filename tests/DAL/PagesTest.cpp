/*
 * Checks how results posted from work code reach the pages, and which strings pass as web
 * addresses. Each posting test drives a UI loop by hand: it registers a page that records what it
 * is shown, posts, pumps the loop until the result arrives, and then unregisters the page.
 * Registration is global state, so a page that is a local of the test has to be taken out before
 * the test returns. The address check needs no loop and runs as a plain table.
 */
#include "DAL/Pages.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

struct RecordingAddNewPage : IAddNewPage {
  struct Shown {
    std::wstring source, text;
    size_t count;
  };
  std::vector<Shown> lists;
  void ShowFileList(const std::wstring& source, const std::wstring& text,
                    const std::vector<ShareFileNode>& nodes) override {
    lists.push_back({source, text, nodes.size()});
  }
  void ShowResult(const std::wstring&) override {}
  void ClearResult(const std::wstring&) override {}
};

struct RecordingHomePage : IHomePage {
  std::vector<std::vector<SearchResultItem>> shown;
  void ShowResults(const std::vector<SearchResultItem>& list) override { shown.push_back(list); }
};

TEST(PostersTest, ResultsArriveOnTheUiLoopInPostingOrder) {
  testsupport::ManualUiLoop ui;
  RecordingAddNewPage page;
  SetAddNewPage(&page);
  std::vector<ShareFileNode> nodes(2);
  // The three children would make the count 5 if the tree were flattened. The page is expected to
  // see 2, the top-level nodes alone.
  nodes[0].children.resize(3);
  PostShareFileList(L"link one", nodes);
  PostShareLinkError(L"打开分享链接失败：提取码错误");
  ASSERT_TRUE(ui.PumpUntil([&] { return page.lists.size() == 2; }));
  SetAddNewPage(nullptr);
  EXPECT_EQ(page.lists[0].source, L"bd");
  EXPECT_EQ(page.lists[0].text, L"link one");
  EXPECT_EQ(page.lists[0].count, 2u);
  EXPECT_EQ(page.lists[1].source, L"bd");
  EXPECT_EQ(page.lists[1].text, L"打开分享链接失败：提取码错误");
  EXPECT_EQ(page.lists[1].count, 0u);
}

TEST(PostersTest, ResultForAnUnregisteredPageIsDropped) {
  testsupport::ManualUiLoop ui;
  RecordingHomePage home;
  PostSearchResults({SearchResultItem{L"", L"", L"", L"dropped", L""}});
  // This pass has to run before a home page is registered. Without it the first list could still
  // be queued when the page appears and would then be delivered to it.
  ui.PumpUntil([&] { return ui.passes() >= 1; });
  SetHomePage(&home);
  PostSearchResults({SearchResultItem{L"l", L"u", L"1", L"kept", L"1.00KB"}});
  ASSERT_TRUE(ui.PumpUntil([&] { return home.shown.size() == 1; }));
  SetHomePage(nullptr);
  ASSERT_EQ(home.shown[0].size(), 1u);
  EXPECT_EQ(home.shown[0][0].FileName, L"kept");
}

// The rows fix the scheme to lower case, demand a host before any port or path, and refuse spaces,
// line breaks and backslashes. A port must be all digits and in range, so 99999999 and 8a both
// fail.
TEST(IsWebAddressTest, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const wchar_t* url;
    bool ok;
  } cases[] = {
      {L"https://example.com/notice?x=1", true},
      {L"http://127.0.0.1:8080/a", true},
      {L"https://[::1]:443/", true},
      {L"http://host", true},
      {L"file:///etc/passwd", false},
      {L"javascript:alert(1)", false},
      {L"https:///path", false},
      {L"https://:80/", false},
      {L"https://exa mple.com/", false},
      {L"https://example.com/\nx", false},
      {L"HTTPS://example.com/", false},
      {L"https://ex\\ample.com/", false},
      {L"https://example.com:99999999/", false},
      {L"https://example.com:8a/", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.ok) << testing::PrintToString(std::wstring(c.url));
}

}  // namespace
