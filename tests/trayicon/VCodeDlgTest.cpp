// The captcha dialog and its asker: the code rules, the image from a stand-in host, and asks
// from worker threads that never outlive the program.
#include <chrono>
#include <future>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "UIAdapter/AddNewFixture.h"
#include "peers/PeerFixture.h"
#include "peers/PeerServer.h"
#include "trayicon/VCodeDlg.h"

namespace {

// Encodes a plain 90 by 30 image in memory. The string is built with the array's length, so zero
// bytes inside the PNG survive on the way into the response body.
std::string PngBytes(QColor color) {
  QImage image(90, 30, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// The asker is one object for the whole process, so the fixture opens it before a test and closes
// it afterwards, while the server is still there for fetches in progress.
class VCodeDlgTest : public peers::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    server_.Route("GET", "/genimage", [](const peers::Request&) {
      peers::Response r = peers::Response::Text(200, PngBytes(Qt::darkCyan));
      return r;
    });
    // CloseAll in the previous test's TearDown left the asker closed, and a closed asker answers 2
    // at once without a dialog.
    VCodeAsker::Instance().Open();
  }
  void TearDown() override {
    VCodeAsker::Instance().CloseAll();
    EXPECT_TRUE(VCodeDlg::WaitForImageFetches(5000));
  }

  // Gives null for no dialog and also for two or more, so it can be polled until exactly one is
  // open.
  static VCodeDlg* OnlyDialog() {
    auto open = VCodeAsker::Instance().OpenDialogs();
    return open.size() == 1 ? open[0] : nullptr;
  }

  addnewtest::QtNotifyCenter center_;
  peers::PeerServer server_{peers::Tls::Trusted};
};

TEST_F(VCodeDlgTest, TypedCodeIsTrimmedOfBlanksAndMustHaveFourCharacters) {
  // Blanks go from the ends but a tab does not: "\tab12" still has five characters and gives an
  // empty code, as does "ab 12" with its inner blank.
  const struct {
    std::wstring typed, code;
  } cases[] = {{L"  ab12 ", L"ab12"}, {L"ab 12", L""}, {L"", L""}, {L"abc", L""}, {L"abcde", L""}, {L"\tab12", L""}};
  for (const auto& c : cases) EXPECT_EQ(VCodeDlg::CleanCode(c.typed), c.code) << WideToUtf8(c.typed);
}

TEST_F(VCodeDlgTest, ButtonsEndTheDialogWithOneOrTwo) {
  VCodeDlg submit;
  submit.show();
  QTest::mouseClick(submit.findChild<QPushButton*>("btn_code"), Qt::LeftButton);
  EXPECT_EQ(submit.result(), 1);
  // Submitting an empty field still ends with 1, so the result alone does not say that a code was
  // typed.
  EXPECT_EQ(submit.code, L"");

  VCodeDlg closed;
  closed.show();
  closed.findChild<QLineEdit*>("input_code")->setText("ab12");
  QTest::mouseClick(closed.findChild<QPushButton*>("btn_close"), Qt::LeftButton);
  EXPECT_EQ(closed.result(), 2);
  // Closing throws away the text although "ab12" would have been a valid code.
  EXPECT_EQ(closed.code, L"");
  EXPECT_EQ(closed.windowTitle().toStdString(), "填写验证码");
}

TEST_F(VCodeDlgTest, AnAddressWithoutHttpIsNeverFetched) {
  VCodeDlg dialog;
  dialog.img_url = L"ftp://127.0.0.1/genimage";  // no "http" in it
  dialog.show();
  testsupport::SpinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(dialog.imageControl()->pixmap().isNull());
}

TEST_F(VCodeDlgTest, WorkerAskShowsTheImageAndGetsTheTypedCode) {
  std::wstring code;
  // Run blocks its worker until the dialog is answered and writes to code from there, so code is
  // read here after the future is ready.
  auto asked = std::async(std::launch::async, [&] { return VCodeAsker::Instance().Run(server_.WUrl("/genimage?vs-1"), code); });
  ASSERT_TRUE(testsupport::WaitUntil([] { return OnlyDialog() != nullptr; }));
  VCodeDlg* dialog = OnlyDialog();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dialog->imagesShown() == 1; }));
  EXPECT_FALSE(dialog->imageControl()->pixmap().isNull());
  auto first = server_.Requests().at(0);
  EXPECT_EQ(first.target, "/genimage?vs-1");
  EXPECT_EQ(first.Header("X-Requested-With").value_or(""), "XMLHttpRequest");
  EXPECT_FALSE(first.Header("Referer").has_value());
  EXPECT_FALSE(first.Header("Cookie").has_value());
  // "换一张" fetches again.
  QTest::mouseClick(dialog->findChild<QPushButton*>("link_change"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dialog->imagesShown() == 2; }));
  EXPECT_EQ(server_.RequestCount(), 2u);
  dialog->findChild<QLineEdit*>("input_code")->setText("  ab12 ");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btn_code"), Qt::LeftButton);
  // Polls the future while events keep running. A plain get() would stop the very thread the
  // dialog lives on.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(asked.get(), 1);
  EXPECT_EQ(code, L"ab12");
  EXPECT_TRUE(testsupport::WaitUntil([] { return VCodeAsker::Instance().OpenDialogs().empty(); }));
}

TEST_F(VCodeDlgTest, ProgramExitAnswersEveryAskClosed) {
  // Filled with "x" beforehand, so an empty code1 afterwards shows that Run cleared it.
  std::wstring code1 = L"x", code2 = L"x";
  auto ask1 = std::async(std::launch::async, [&] { return VCodeAsker::Instance().Run(server_.WUrl("/genimage?1"), code1); });
  auto ask2 = std::async(std::launch::async, [&] { return VCodeAsker::Instance().Run(server_.WUrl("/genimage?2"), code2); });
  // Two jobs, two dialogs at once.
  ASSERT_TRUE(testsupport::WaitUntil([] { return VCodeAsker::Instance().OpenDialogs().size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  // join() and the two wait_for calls below block the UI thread without running events, so
  // CloseAll has to release the workers without its help.
  std::thread([] { VCodeAsker::Instance().CloseAll(); }).join();  // from any thread
  EXPECT_EQ(ask1.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(ask2.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ask1.get(), 2);
  EXPECT_EQ(ask2.get(), 2);
  EXPECT_EQ(code1, L"");
  EXPECT_TRUE(testsupport::WaitUntil([] { return VCodeAsker::Instance().OpenDialogs().empty(); }));
  // Later asks do not wait at all, and the UI thread itself never waits on itself.
  std::wstring code;
  // With the asker closed this get() returns although the UI thread is blocked in it; an ask that
  // needed a dialog would hang here.
  EXPECT_EQ(std::async(std::launch::async, [&] { return VCodeAsker::Instance().Run(server_.WUrl("/genimage"), code); }).get(), 2);
  // Opened again so that the next 2 comes from asking on the UI thread and not from the closed
  // state.
  VCodeAsker::Instance().Open();
  EXPECT_EQ(VCodeAsker::Instance().Run(server_.WUrl("/genimage"), code), 2);
  EXPECT_EQ(VCodeAsker::Instance().PendingCount(), 0u);
}

// Program exit while the image comes from a host that never answers: closing the asker ends
// the fetch, and it has ended when CloseAll returns on the UI thread.
TEST_F(VCodeDlgTest, ExitEndsAnImageFetchFromASilentHost) {
  server_.Route("GET", "/silent", [](const peers::Request&) {
    peers::Response r = peers::Response::Text(200, "x");
    // Far longer than the limits below, so the fetch cannot end by itself within the test.
    r.headerDelay = std::chrono::minutes(10);
    return r;
  });
  std::wstring code;
  auto asked = std::async(std::launch::async, [&] { return VCodeAsker::Instance().Run(server_.WUrl("/silent"), code); });
  // The request has to reach the server first, otherwise CloseAll might come before there is a
  // fetch to end.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.RequestCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  VCodeAsker::Instance().CloseAll();
  EXPECT_TRUE(VCodeDlg::WaitForImageFetches(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(asked.get(), 2);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
