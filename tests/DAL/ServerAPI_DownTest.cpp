// The link server's download list filling a model, against the stand-in link server and host.
#include "DAL/ServerAPI_Down.h"
#include "DAL/ServerRequest.h"
#include "ariac/EngineFixture.h"

namespace {

using peers::FileHost;

class DownListTest : public EngineTest {
 protected:
  // The default size of 777 differs from the sizes the lists and the probe give, so a size wrongly
  // taken from the queue row shows up in the checks.
  DownloadModelPtr Model(int64_t rowSize = 777) {
    return std::make_shared<DownloadOneModel>(Row(L"f.bin", rowSize, L"556677"));
  }
};

TEST_F(DownListTest, FillsTheModelInReplyOrder) {
  // A partmax of 20 means parts of 20 MiB, or 20971520 bytes. 104857600 bytes make exactly 5
  // parts, and the last starts at 4 * 20971520 = 83886080. The checksum is above the signed 32-bit
  // maximum, so it must be kept unsigned.
  ServeList(R"({"filesize":104857600,"filecrc32":3735928559,"partmax":20,"header":"Referer: x\nCookie: c=1",)"
            R"("locatelink":[{"url":"https://a.invalid/1"},{"url":"https://b.invalid/2"}]})");
  auto model = Model();
  ASSERT_EQ(ServerAPI_Down::GetDownFileList(model), L"success");
  EXPECT_EQ(model->file->size, 104857600);
  EXPECT_EQ(model->file->crc32, 3735928559u);
  EXPECT_EQ(model->file->part_count, 5);
  EXPECT_EQ(model->parts->parts[4]->start, 83886080);
  EXPECT_EQ(model->parts->parts[4]->end, 104857599);
  EXPECT_EQ(model->parts->header, L"Referer: x\nCookie: c=1");
  ASSERT_EQ(model->parts->links.size(), 2u);
  EXPECT_EQ(model->parts->links[0]->url, L"https://a.invalid/1");
  EXPECT_EQ(model->parts->links[1]->url, L"https://b.invalid/2");

  // One request, in the link server's form; no probe was needed.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/getdownfilelist");
  EXPECT_EQ(requests[0].query, "share_fsid=" + WideToUtf8(EncodeServerParam(L"556677")));
  EXPECT_EQ(requests[0].Header("X-Requested-With").value_or(""), "XMLHttpRequest");
  EXPECT_EQ(requests[0].Header("X-Requested-UA").value_or(""),
            WideToUtf8(EncodeServerParam(AppContext::Instance().client_id)));
}

TEST_F(DownListTest, ProbesTheFirstMirrorForMissingSizeOrChecksum) {
  // One byte more than 20 MiB, so the file needs a second part, which starts at 20971520 and holds
  // a single byte.
  FileHost host(server_, "/f/probe", peers::MakeBlob(20971521));
  // The list does give a size, but a checksum of 0 is enough to cause a probe. The mirror with an
  // empty address is passed over, so the probe goes to the second entry.
  ServeList(R"({"filesize":5,"filecrc32":0,"partmax":20,"header":"Range: bytes=9-9\nX-H: 1","locatelink":[{"url":""},{"url":")" +
            WideToUtf8(host.Url()) + R"("}]})");
  auto model = Model();
  ASSERT_EQ(ServerAPI_Down::GetDownFileList(model), L"success");
  EXPECT_EQ(model->file->size, 20971521);  // the probe's size wins over the list's
  EXPECT_EQ(model->file->crc32, host.Crc());
  ASSERT_EQ(model->parts->parts.size(), 2u);
  EXPECT_EQ(model->parts->parts[1]->start, 20971520);
  EXPECT_EQ(model->parts->parts[1]->buffer_offset, 764);
  auto hits = host.Hits();
  ASSERT_EQ(hits.size(), 1u);
  // The probe asks for bytes 0 to 1 although the list's header names 9-9. The list's Range line
  // must not replace the probe's own, while its other lines, such as X-H, are still sent.
  EXPECT_EQ(hits[0].first, 0);
  EXPECT_EQ(hits[0].last, 1);
  auto probe = server_.Requests().back();
  EXPECT_EQ(probe.Header("X-H").value_or(""), "1");

  // A probe without a size header: the queue row's size, no checksum.
  host.SetSizeHeader(false);
  // The list still says 5 and the row says 4000, so the result shows which of the two is the
  // fallback. The call succeeds with the checksum left at 0, and 4000 bytes fit in one part.
  auto fallback = Model(4000);
  ASSERT_EQ(ServerAPI_Down::GetDownFileList(fallback), L"success");
  EXPECT_EQ(fallback->file->size, 4000);
  EXPECT_EQ(fallback->file->crc32, 0u);
  EXPECT_EQ(fallback->file->part_count, 1);
}

TEST_F(DownListTest, RefusesListsTheEngineCannotUse) {
  const std::string link = R"([{"url":"https://a.invalid/1"}])";
  // Each entry breaks one rule: part size out of range, too many parts (53687091200 bytes at 1 MiB
  // would be 51200), no usable link, or a field of the wrong JSON kind. A size given as a string
  // is refused, not converted.
  const std::string bad[] = {
      R"({"filesize":10,"filecrc32":1,"partmax":0,"header":"","locatelink":)" + link + "}",
      R"({"filesize":10,"filecrc32":1,"partmax":26,"header":"","locatelink":)" + link + "}",
      R"({"filesize":53687091200,"filecrc32":1,"partmax":1,"header":"","locatelink":)" + link + "}",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":"","locatelink":[]})",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":"","locatelink":[{"url":""}]})",
      R"({"filesize":"10","filecrc32":1,"partmax":1,"header":"","locatelink":)" + link + "}",
      R"({"filesize":10,"filecrc32":-1,"partmax":1,"header":"","locatelink":)" + link + "}",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":[7],"locatelink":)" + link + "}",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":"","locatelink":{"url":"x"}})",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":"","locatelink":[{"url":{"u":5}}]})",
      R"({"filesize":10,"filecrc32":1,"partmax":1,"header":"","locatelink":["x"]})",
      R"([1,2])",
  };
  for (const auto& data : bad) {
    ServeList(data);
    auto model = Model();
    EXPECT_EQ(ServerAPI_Down::GetDownFileList(model), kBadDownListText) << data;
    // A refused list must leave no trace in the model, even where its size and checksum were
    // readable and only a later field was bad.
    EXPECT_TRUE(model->parts->parts.empty());
    EXPECT_TRUE(model->parts->links.empty());
    EXPECT_EQ(model->file->size, 0);
  }
  EXPECT_EQ(ServerAPI_Down::GetDownFileList(nullptr), L"指针错误");
}

TEST_F(DownListTest, HeaderValuesOfAProbe) {
  // The name is passed with its colon, the spaces before the number are skipped, and the value
  // ends at the line break. Text that is no number and a missing header both give 0, so a caller
  // cannot tell them from a real 0.
  EXPECT_EQ(ServerAPI_Down::GetHeaderInt64("HTTP/1.1 206\nx-bs-file-size:  1234\nz: 1", "x-bs-file-size:"), 1234);
  EXPECT_EQ(ServerAPI_Down::GetHeaderInt64("x-bs-file-size: abc\n", "x-bs-file-size:"), 0);
  EXPECT_EQ(ServerAPI_Down::GetHeaderInt64("", "x-bs-file-size:"), 0);
}

}  // namespace
