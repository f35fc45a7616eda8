// A program folder wired to the stand-in link server and netdisk, a driven UI loop with pages
// that record what they are shown, and the log written into the folder.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DAL/HttpHelper.h"
#include "DAL/Pages.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "peers/LinkServerStandIn.h"
#include "peers/NetdiskStandIn.h"
#include "peers/PeerText.h"
#include "peers/TestCerts.h"
#include "support/TestSupport.h"

namespace linktest {

inline constexpr uint8_t kEnvelopeKey = 0x37;

struct ShownList {
  std::wstring source, text;
  std::vector<ShareFileNode> nodes;
};

struct RecordingPages : IAddNewPage, IHomePage, IMainPage {
  std::vector<ShownList> lists;
  std::vector<std::vector<SearchResultItem>> results;
  std::vector<std::wstring> opened;
  void ShowFileList(const std::wstring& source, const std::wstring& text,
                    const std::vector<ShareFileNode>& nodes) override {
    lists.push_back({source, text, nodes});
  }
  void ShowResult(const std::wstring&) override {}
  void ClearResult(const std::wstring&) override {}
  void ShowResults(const std::vector<SearchResultItem>& list) override { results.push_back(list); }
  void ShowUser() override {}
  void OpenUrl(const std::wstring& url) override { opened.push_back(url); }
};

// Answers captchas as a test scripts it; records the image addresses asked.
struct ScriptedCaptcha : ICaptchaDialog {
  std::vector<std::wstring> answers;  // one per ask; "" closes the dialog
  std::vector<std::wstring> asked;
  int Run(const std::wstring& imageUrl, std::wstring& code) override {
    asked.push_back(imageUrl);
    if (asked.size() > answers.size() || answers[asked.size() - 1].empty()) return 2;
    code = answers[asked.size() - 1];
    return 1;
  }
};

class LinkFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    dir_.WriteSettings(peers::CaBundleSetting() + link_.SettingsLines() + netdisk_.SettingsLines() +
                       "EnvelopeKey=" + std::to_string(kEnvelopeKey) + "\n");
    LogInit(dir_.dataDir());
    AppContext::Instance().connected = false;
    AppContext::Instance().SetApiBase(Utf8ToWide(link_.BaseAddress()));
    SetAddNewPage(&pages_);
    SetHomePage(&pages_);
    SetMainPage(&pages_);
    SetCaptchaDialog(&captcha_);
    SubscribeEventUI([this](const EventUI& e) { events_.push_back(e); });
  }

  void TearDown() override {
    UnsubscribeEventUI();
    SetAddNewPage(nullptr);
    SetHomePage(nullptr);
    SetMainPage(nullptr);
    SetCaptchaDialog(nullptr);
    LogShutdown();
  }

  // Delivers everything posted so far: a marker queued last runs after all of it.
  void Deliver() {
    bool done = false;
    RunOnUI([&done] { done = true; });
    ASSERT_TRUE(ui_.PumpUntil([&] { return done; }));
  }

  std::string Logs() {
    LogFlush();
    return testsupport::ReadLogs(dir_.dataDir());
  }

  // "METHOD target" of every request a stand-in recorded.
  static std::vector<std::string> Lines(const peers::PeerServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  static std::string Enc(const std::string& utf8) { return peers::B64UrlEncode(utf8); }

  // The request form every link-server request carries.
  static void ExpectLinkServerHeaders(const peers::Request& r) {
    EXPECT_EQ(r.Header("X-Requested-With").value_or(""), "XMLHttpRequest") << r.target;
    EXPECT_EQ(r.Header("X-Requested-UA").value_or(""), Enc(WideToUtf8(AppContext::Instance().client_id)))
        << r.target;
  }

  testsupport::TempProgramDir dir_;
  peers::LinkServerStandIn link_{kEnvelopeKey};
  peers::NetdiskStandIn netdisk_;
  testsupport::ManualUiLoop ui_;
  RecordingPages pages_;
  ScriptedCaptcha captcha_;
  std::vector<EventUI> events_;
};

}  // namespace linktest
