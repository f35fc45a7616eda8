// The netdisk share-page client against the stand-in share pages.
#include "DAL/BaiDuYun.h"
#include "Utils/TextHelper.h"

#include "LinkFixture.h"

using peers::Response;
using peers::SharePageKind;

namespace linktest {
namespace {

// Fixture for tests that run the client against netdisk_, whose server records the requests to
// compare. Check drives the whole link check for one share: bdclnd goes in as the cookie value and
// comes back changed when a verification grants a new one. The short id is thrown away, so the
// test that needs it calls the client itself.
class BaiDuYunTest : public LinkFixture {
 protected:
  std::wstring Check(const std::string& key, const std::wstring& pwd, std::wstring& bdclnd) {
    std::wstring surl;
    return BaiDuYun::GetLinkIndexFileList(Utf8ToWide(netdisk_.ShareLink(key)), pwd, bdclnd, surl);
  }
  std::string InitUrl(const std::string& surl) { return netdisk_.server().Url("/share/init?surl=" + surl); }
};

TEST(BaiDuYunStampTest, StampRepeatsTheSecondsAndTheLogIdEncodes31Characters) {
  EXPECT_EQ(BaiDuYun::MsTimeStampAt(1594700000), 1594700000000);
  // The milliseconds are the last two digits of the seconds: 1594700042 * 1000 + 42. An ending of
  // 00 adds nothing.
  EXPECT_EQ(BaiDuYun::MsTimeStampAt(1594700042), 1594700042042);
  int64_t stamp = 1594700042042;
  // The parts have 13, 3, 12 and 12 characters, 40 together; the first 31 end after "531", the
  // first three digits of the last part.
  std::string text = std::to_string(stamp) + "0.5" + std::to_string(stamp / 2) + std::to_string(stamp / 3);
  std::wstring logId = BaiDuYun::LogIdFor(stamp);
  // 31 bytes are ten groups of three and one byte left over: 40 characters, two more and "==",
  // which makes 44.
  ASSERT_EQ(logId.size(), 44u);
  EXPECT_EQ(logId.substr(42), L"==");
  // Standard base64 ("+/" alphabet, "=" padding) of exactly the first 31 characters.
  std::string std64 = peers::B64UrlEncode(text.substr(0, 31));
  // The helper writes -, _ and * where standard base64 has +, / and =, so its text is mapped
  // before comparing.
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c == '*' ? '=' : c;
  EXPECT_EQ(WideToUtf8(logId), std64);
  EXPECT_EQ(BaiDuYun::MakeLogId().size(), 44u);
}

// Checks the page judgement alone, without requests. No value means that the page asks for a code
// and the client has to go on; AsksCodeAndExpired shows that the code prompt is tested before the
// expiry text. An empty page counts as one without file data.
TEST(BaiDuYunPageTest, TheFirstMatchingTestDecides) {
  const struct {
    SharePageKind kind;
    std::optional<std::wstring> verdict;
  } cases[] = {
      {SharePageKind::Open, L"success"},
      {SharePageKind::OneMarker, L"找不到文件数据"},
      {SharePageKind::AsksCode, std::nullopt},
      {SharePageKind::AsksCodeAndExpired, std::nullopt},
      {SharePageKind::Expired, L"该分享文件已过期"},
      {SharePageKind::Cancelled, L"分享的文件已经被取消"},
      {SharePageKind::Infringing, L"分享的文件违规，已无法访问"},
      {SharePageKind::Deleted, L"分享的文件已经被删除了"},
      {SharePageKind::WrongLink, L"链接错误没找到文件"},
      {SharePageKind::NotFoundTitle, L"404：可能是百度屏蔽，请稍后重试"},
      {SharePageKind::Error404Body, L"404：可能是百度屏蔽，请稍后重试"},
      {SharePageKind::Invitation, L"不支持共享邀请链接"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BaiDuYun::JudgeSharePage(peers::SharePage(c.kind)), c.verdict) << static_cast<int>(c.kind);
  EXPECT_EQ(BaiDuYun::JudgeSharePage(""), L"找不到文件数据");
}

TEST(BaiDuYunFormTest, LettersAndDigitsStayEverythingElseIsEscaped) {
  EXPECT_EQ(PercentEncode("ab12XY"), "ab12XY");
  EXPECT_EQ(PercentEncode("a&b=c d%+"), "a%26b%3Dc%20d%25%2B");
  EXPECT_EQ(PercentEncode("-._~"), "-._~");
  // Encoding works on bytes, so this two-byte GBK character becomes two escapes.
  EXPECT_EQ(PercentEncode("\xC2\xEB"), "%C2%EB");
  EXPECT_EQ(PercentEncode(""), "");
}

// A share without a code needs no verification, so the cookie value passed in is sent and left as
// it was.
TEST_F(BaiDuYunTest, OpenShareTakesOneRequestAndKeepsTheCookie) {
  netdisk_.AddShare("1open", {});
  std::wstring bdclnd = L"from-link-server";
  EXPECT_EQ(Check("1open", L"", bdclnd), L"success");
  EXPECT_EQ(bdclnd, L"from-link-server");
  auto requests = netdisk_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/s/1open");
  EXPECT_EQ(requests[0].Header("Referer").value_or(""), netdisk_.ShareLink("1open"));
  EXPECT_EQ(requests[0].Header("Cookie").value_or(""), "BDCLND=from-link-server");
}

// The carriage return and line feed must be dropped from the value, or the text after them would
// be sent as a header line of its own; the rest stays joined in one cookie.
TEST_F(BaiDuYunTest, ALineBreakInTheCookieValueAddsNoHeaderLine) {
  netdisk_.AddShare("1open", {});
  std::wstring bdclnd = L"v1\r\nX-Injected: 1";
  EXPECT_EQ(Check("1open", L"", bdclnd), L"success");
  auto requests = netdisk_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].Header("X-Injected"));
  EXPECT_EQ(requests[0].Header("Cookie").value_or(""), "BDCLND=v1X-Injected: 1");
}

TEST_F(BaiDuYunTest, PageVariantsGiveTheirTexts) {
  const struct {
    SharePageKind kind;
    const wchar_t* result;
  } cases[] = {
      {SharePageKind::Expired, L"该分享文件已过期"},
      {SharePageKind::OneMarker, L"找不到文件数据"},
      {SharePageKind::Invitation, L"不支持共享邀请链接"},
  };
  for (const auto& c : cases) {
    netdisk_.AddShare("1v", {.page = c.kind});
    std::wstring bdclnd;
    EXPECT_EQ(Check("1v", L"", bdclnd), c.result);
  }
  // A 404 status yields the network error text rather than a judgement of the body.
  netdisk_.server().Route("GET", "/s/1gone", [](const peers::Request&) { return Response::Text(404, "gone"); });
  std::wstring bdclnd;
  EXPECT_EQ(Check("1gone", L"", bdclnd), L"网络错误");
  // An empty cookie value still sends the header.
  EXPECT_EQ(netdisk_.server().Requests().back().Header("Cookie").value_or("none"), "BDCLND=");
}

// Walks through the full exchange: page, verification, page again. The code mixes a Chinese
// character, a letter and an ampersand so that both conversion and escaping show in the body, and
// bdclnd starts as "old" to prove that it is replaced.
TEST_F(BaiDuYunTest, CorrectCodeTakesPageVerifyAndPageWithTheNewCookie) {
  netdisk_.AddShare("1coded", {.code = "码a&1", .surl = "coded"});
  std::wstring bdclnd = L"old", surl;
  EXPECT_EQ(BaiDuYun::GetLinkIndexFileList(Utf8ToWide(netdisk_.ShareLink("1coded")), L"码a&1", bdclnd, surl),
            L"success");
  EXPECT_EQ(WideToUtf8(bdclnd), netdisk_.LastRandsk());
  EXPECT_EQ(surl, L"coded");
  // Three requests of the client; the first page is reached through the netdisk's redirect.
  EXPECT_EQ(Lines(netdisk_.server()), (std::vector<std::string>{"GET /s/1coded", "GET /share/init",
                                                                "POST /share/verify", "GET /s/1coded"}));
  auto requests = netdisk_.server().Requests();
  // Index 2, because the redirect takes an entry of its own: share page, init page, then the POST.
  const peers::Request& verify = requests[2];
  auto items = verify.QueryItems();
  ASSERT_EQ(items.size(), 8u);
  std::vector<std::string> keys;
  for (auto& [k, v] : items) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"surl", "t", "channel", "web", "app_id", "bdstoken", "logid", "clienttype"}));
  EXPECT_EQ(items[0].second, "coded");
  int64_t t = std::stoll(items[1].second);
  // The stamp's rule seen from outside: 1594700042042 % 1000 is 42, and so is 1594700042 % 100.
  EXPECT_EQ(t % 1000, (t / 1000) % 100);
  EXPECT_EQ(items[2].second, "chunlei");
  EXPECT_EQ(items[3].second, "1");
  EXPECT_EQ(items[4].second, "250528");
  EXPECT_EQ(items[5].second, "null");
  EXPECT_EQ(items[6].second.size(), 44u);
  EXPECT_EQ(items[7].second, "0");
  EXPECT_EQ(verify.Header("X-Requested-With").value_or(""), "XMLHttpRequest");
  EXPECT_EQ(verify.Header("Referer").value_or(""), InitUrl("coded"));
  // The code in GBK, percent-encoded: 码 is C2 EB.
  EXPECT_EQ(verify.body, "pwd=%C2%EBa%261&vcode=&vcode_str=");
  EXPECT_EQ(requests[3].Header("Cookie").value_or(""), "BDCLND=" + netdisk_.LastRandsk());
}

TEST_F(BaiDuYunTest, WrongOrMissingCodeAndMissingShortId) {
  netdisk_.AddShare("1coded", {.code = "ab12", .surl = "coded"});
  netdisk_.AddShare("1nosurl", {.code = "ab12"});
  std::wstring bdclnd = L"keep";
  EXPECT_EQ(Check("1coded", L"zz99", bdclnd), L"提取码错误");
  EXPECT_EQ(Check("1coded", L"", bdclnd), L"你没输入提取码");
  EXPECT_EQ(bdclnd, L"keep");
  netdisk_.server().ClearRequests();
  // The code itself is right here, but without a short id there is nothing to verify against, so
  // no POST follows.
  EXPECT_EQ(Check("1nosurl", L"ab12", bdclnd), L"提取码错误");
  EXPECT_EQ(Lines(netdisk_.server()), std::vector<std::string>{"GET /s/1nosurl"});
}

TEST_F(BaiDuYunTest, CaptchaAnsweredThenAccepted) {
  netdisk_.AddShare("1cap", {.code = "ab12", .surl = "cap", .captcha = true, .captchaCode = "x7y8"});
  captcha_.answers = {L"bad1", L"x7y8"};  // a wrong captcha brings a fresh one
  std::wstring bdclnd;
  EXPECT_EQ(Check("1cap", L"ab12", bdclnd), L"success");
  EXPECT_EQ(captcha_.asked.size(), 2u);
  EXPECT_EQ(WideToUtf8(captcha_.asked[1]), netdisk_.server().Url("/genimage?vs-2"));
  // The first POST carries no captcha answer, the second bad1 and the third x7y8; after that the
  // page is read again.
  EXPECT_EQ(Lines(netdisk_.server()),
            (std::vector<std::string>{"GET /s/1cap", "GET /share/init", "POST /share/verify", "GET /api/getcaptcha",
                                      "POST /share/verify", "GET /api/getcaptcha", "POST /share/verify",
                                      "GET /s/1cap"}));
  auto requests = netdisk_.server().Requests();
  const peers::Request& captcha = requests[3];
  auto items = captcha.QueryItems();
  ASSERT_EQ(items.size(), 9u);
  std::string keys;
  // bdstoken is printed with its value to show that it is empty here, while the verification sends
  // "null".
  for (auto& [k, v] : items) keys += k + (k == "bdstoken" ? "=" + v : "") + ",";
  EXPECT_EQ(keys, "prod,web,t,channel,web,app_id,bdstoken=,logid,clienttype,");
  EXPECT_EQ(items[0].second, "shareverify");
  EXPECT_EQ(items[2].second.substr(0, 5), "0.960");
  EXPECT_EQ(captcha.Header("Referer").value_or(""), InitUrl("cap"));
  // The answer must travel with the id of the second picture, vs-2, since it was read from that
  // one.
  EXPECT_EQ(requests[6].body, "pwd=ab12&vcode=x7y8&vcode_str=vs-2");
}

// An empty answer stands for a closed dialog. VerifySharePwd reports the captcha failure itself,
// but the link check turns it into the wrong-code text.
TEST_F(BaiDuYunTest, ClosedCaptchaIsAWrongCode) {
  netdisk_.AddShare("1cap", {.code = "ab12", .surl = "cap", .captcha = true});
  std::wstring bdclnd;
  captcha_.answers = {L""};
  EXPECT_EQ(Check("1cap", L"ab12", bdclnd), L"提取码错误");
  EXPECT_EQ(BaiDuYun::VerifySharePwd(bdclnd, L"", Utf8ToWide(InitUrl("cap")), L"ab12", L"", L""), L"填写验证码出错");
  SetCaptchaDialog(nullptr);  // no dialog at all counts as closed
  EXPECT_EQ(BaiDuYun::VerifySharePwd(bdclnd, L"", Utf8ToWide(InitUrl("cap")), L"ab12", L"", L""), L"填写验证码出错");
}

// None of these replies may change bdclnd. errno must be a number and randsk a string, or the
// reply counts as bad JSON; the codes -9 and 2 come back inside the message, and a 502 status
// gives "error".
TEST_F(BaiDuYunTest, VerificationRepliesTheCheckCannotUse) {
  const struct {
    Response reply;
    const wchar_t* result;
  } cases[] = {
      {Response::Text(200, "<html>not json"), L"Json数据错误"},
      {Response::Text(200, R"({"errno":"0","randsk":"x"})"), L"Json数据错误"},
      {Response::Text(200, R"({"randsk":"x"})"), L"Json数据错误"},
      {Response::Text(200, R"({"errno":0,"randsk":[5]})"), L"Json数据错误"},
      {Response::Text(200, R"({"errno":-9})"), L"百度返回错误代码 -9"},
      {Response::Text(200, R"({"errno":2})"), L"百度返回错误代码 2"},
      {Response::Text(502, ""), L"error"},
  };
  const std::wstring referer = Utf8ToWide(InitUrl("s1"));
  for (const auto& c : cases) {
    // The reply is copied into the handler, which stays registered after this round of the loop.
    netdisk_.server().Route("POST", "/share/verify", [r = c.reply](const peers::Request&) { return r; });
    std::wstring bdclnd = L"keep";
    EXPECT_EQ(BaiDuYun::VerifySharePwd(bdclnd, L"", referer, L"ab12", L"", L""), c.result);
    EXPECT_EQ(bdclnd, L"keep");
  }
  netdisk_.server().Route("GET", "/api/getcaptcha",
                          [](const peers::Request&) { return Response::Text(200, R"({"errno":-1})"); });
  std::wstring id, img;
  EXPECT_EQ(BaiDuYun::GetShareCaptcha(referer, id, img), L"读取验证码链接失败");
}

// Page and verification alternate: page, verify, page, verify, page. The third page still asks for
// a code, and the client gives up with the wrong-code text although both verifications were
// accepted.
TEST_F(BaiDuYunTest, ANetdiskThatKeepsAskingGetsThreePagePasses) {
  netdisk_.AddShare("1loop", {.code = "ab12", .surl = "loop"});
  // Accepts every code with a cookie that unlocks nothing.
  netdisk_.server().Route("POST", "/share/verify", [](const peers::Request&) {
    return Response::Text(200, R"({"errno":0,"randsk":"useless"})");
  });
  std::wstring bdclnd;
  EXPECT_EQ(Check("1loop", L"ab12", bdclnd), L"提取码错误");
  size_t pages = 0, verifies = 0;
  for (const auto& line : Lines(netdisk_.server())) {
    pages += line == "GET /s/1loop";
    verifies += line == "POST /share/verify";
  }
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(verifies, 2u);
}

}  // namespace
}  // namespace linktest
