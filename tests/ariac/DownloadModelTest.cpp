// The model's pure logic: part layout, buffers, names, keys, the saved map, progress arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "Utils/TextHelper.h"
#include "ariac/DownloadFlow.h"
#include "ariac/DownloadOneModel.h"

namespace {

DowningItem Row(const std::wstring& id = L"1234567") {
  DowningItem row;
  row.share_fsid = id;
  return row;
}

struct LayoutCase {
  int64_t size;
  int32_t partMib;
  int32_t count;
  int64_t lastStart, lastEnd;
  int32_t lastOffset;
};

TEST(DownloadModelTest, LayoutSplitsIntoInclusiveRanges) {
  const LayoutCase cases[] = {
      {104857600, 20, 5, 83886080, 104857599, static_cast<int32_t>(83886080 % 5242689)},
      {1, 20, 1, 0, 0, 0},
      {20971521, 20, 2, 20971520, 20971520, 764},
      {3145728, 1, 3, 2097152, 3145727, static_cast<int32_t>(2097152 % 5242689)},
      {11 << 20, 1, 11, 10485760, (11 << 20) - 1, 382},
  };
  for (const auto& c : cases) {
    DownloadOneModel model(Row());
    ASSERT_EQ(model.SetLayout(c.size, 77, c.partMib), L"success") << c.size;
    ASSERT_EQ(model.file->part_count, c.count);
    ASSERT_EQ(model.parts->parts.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(model.parts->part_mib, c.partMib);
    EXPECT_EQ(model.file->crc32, 77u);
    const auto& first = *model.parts->parts.front();
    EXPECT_EQ(first.index, 1);
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(first.buffer_offset, 0);
    const auto& last = *model.parts->parts.back();
    EXPECT_EQ(last.index, c.count);
    EXPECT_EQ(last.start, c.lastStart);
    EXPECT_EQ(last.end, c.lastEnd);
    EXPECT_EQ(last.buffer_offset, c.lastOffset);
    for (size_t i = 1; i < model.parts->parts.size(); ++i)
      EXPECT_EQ(model.parts->parts[i]->start, model.parts->parts[i - 1]->end + 1);
  }
}

TEST(DownloadModelTest, LayoutRefusesWhatTheEngineCannotHold) {
  struct Bad {
    int64_t size;
    int32_t partMib;
  } bad[] = {{0, 1},
             {-5, 1},
             {100, 0},
             {100, -1},
             {100, 26},
             {int64_t{51199} << 20, 1},
             // sizes whose part count would wrap when rounded up by addition
             {std::numeric_limits<int64_t>::max(), 1},
             {std::numeric_limits<int64_t>::max() - 5, 20}};
  for (const auto& b : bad) {
    DownloadOneModel model(Row());
    EXPECT_EQ(model.SetLayout(b.size, 0, b.partMib), kBadDownListText) << b.size << " " << b.partMib;
    EXPECT_TRUE(model.parts->parts.empty());
    EXPECT_EQ(model.file->size, 0);
  }
  DownloadOneModel edge(Row());
  EXPECT_EQ(edge.SetLayout(int64_t{51198} << 20, 0, 1), L"success");
  EXPECT_EQ(edge.file->part_count, 51198);
  DownloadOneModel big(Row());
  EXPECT_EQ(big.SetLayout(kMaxPartBytes, 0, 25), L"success");
}

TEST(DownloadModelTest, StampAndStop) {
  auto model = std::make_shared<DownloadOneModel>(Row(L"abc"));
  EXPECT_TRUE(StampOk(model));
  EXPECT_EQ(model->share_fsid, L"abc");
  EXPECT_EQ(model->prog.share_fsid, L"abc");
  EXPECT_EQ(model->parts->share_fsid, L"abc");
  ASSERT_EQ(model->SetLayout(3 << 20, 0, 1), L"success");
  model->Stop();
  EXPECT_TRUE(model->parts->stop);
  for (auto& p : model->parts->parts) EXPECT_TRUE(p->stop);

  DownloadPart damaged;
  damaged.stamp.word1 = 0;
  EXPECT_FALSE(StampOk(&damaged));
  EXPECT_FALSE(StampOk(static_cast<DownloadPart*>(nullptr)));
  // Callbacks on a damaged part let the transfer go on untouched.
  char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(DownloadFlow::OnPartWrite(bytes, 1, 4, &damaged), 4u);
  EXPECT_EQ(DownloadFlow::OnPartHeader(bytes, 1, 4, &damaged), 4u);
  EXPECT_TRUE(damaged.headers.empty());
  EXPECT_EQ(DownloadFlow::OnPartProgress(&damaged, 0, 0, 0, 0), 1);
  EXPECT_FALSE(DownloadFlow::DownloadParts(nullptr));
}

// A reply's status and header lines through the header callback, as libcurl hands them over,
// through the empty line that ends them.
void Reply(DownloadPart& part, std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    std::string l = std::string(line) + "\r\n";
    ASSERT_EQ(DownloadFlow::OnPartHeader(l.data(), 1, l.size(), &part), l.size());
  }
  char end[] = "\r\n";
  DownloadFlow::OnPartHeader(end, 1, 2, &part);
}

// Takes chunks as the writer would, keeping their bytes and offsets.
struct RecordingSink : ChunkSink {
  std::vector<std::pair<int64_t, std::string>> chunks;
  bool refuse = false;
  bool Push(DownloadPart&, PartBuffer& buffer, size_t, int64_t offset, int64_t length) override {
    if (refuse) return false;
    chunks.emplace_back(offset, std::string(reinterpret_cast<char*>(buffer.get()), static_cast<size_t>(length)));
    buffer.reset();
    return true;
  }
};

TEST(DownloadModelTest, BytesGoOnInChunksAndNeverBeyondThePart) {
  DownloadPart part;
  RecordingSink sink;
  part.sink = &sink;
  part.start = 100;
  part.end = 109;  // 10 bytes
  part.file_size = 1000;
  Reply(part, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-109/1000"});
  ASSERT_TRUE(part.AllocBuffer());
  char data[] = "0123456789ABCDEF";
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 6, &part), 6u);
  EXPECT_TRUE(sink.chunks.empty());  // not yet a whole chunk, nor the part's end
  // More than is missing: refused whole, nothing stored.
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 5, &part), 0u);
  EXPECT_EQ(part.received, 6);
  EXPECT_EQ(DownloadFlow::OnPartWrite(data + 6, 1, 4, &part), 4u);
  EXPECT_TRUE(part.IsComplete());
  ASSERT_EQ(sink.chunks.size(), 1u);
  EXPECT_EQ(sink.chunks[0], std::make_pair(int64_t{100}, std::string("0123456789")));
  EXPECT_EQ(part.writes_pending, 1);
  // A new attempt starts empty.
  ASSERT_TRUE(part.AllocBuffer());
  EXPECT_EQ(part.received, 0);
  part.stop = true;
  EXPECT_EQ(DownloadFlow::OnPartProgress(&part, 0, 0, 0, 0), 1);

  // A 20 MiB part leaves in 1 MiB chunks at their own offsets, however the bytes come.
  DownloadPart big;
  big.sink = &sink;
  big.start = 20 << 20;
  big.end = big.start + (20 << 20) - 1;
  big.file_size = big.end + 1;
  Reply(big, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 20971520-41943039/41943040"});
  sink.chunks.clear();
  ASSERT_TRUE(big.AllocBuffer());
  std::string body(20 << 20, '\0');
  std::mt19937 gen(3);
  for (auto& c : body) c = static_cast<char>(gen());
  for (size_t at = 0; at < body.size(); at += 300000) {
    const size_t n = std::min<size_t>(300000, body.size() - at);
    ASSERT_EQ(DownloadFlow::OnPartWrite(const_cast<char*>(body.data() + at), 1, n, &big), n);
  }
  ASSERT_EQ(sink.chunks.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(sink.chunks[i].first, big.start + static_cast<int64_t>(i << 20));
    EXPECT_TRUE(sink.chunks[i].second == body.substr(i << 20, 1 << 20)) << i;
  }

  // Bytes of a reply that is not the part's never reach the sink.
  sink.chunks.clear();
  DownloadPart wrong;
  wrong.sink = &sink;
  wrong.start = 0;
  wrong.end = 9;
  wrong.file_size = 10;
  ASSERT_TRUE(wrong.AllocBuffer());
  Reply(wrong, {"HTTP/1.1 500 Internal Server Error"});  // an error page: taken and dropped
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 10, &wrong), 10u);
  Reply(wrong, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 1-10/11"});  // the attempt ends
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 10, &wrong), 0u);
  Reply(wrong, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/11"});  // another file's
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 10, &wrong), 0u);
  Reply(wrong, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/10", "Content-Encoding: gzip"});
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 10, &wrong), 0u);
  EXPECT_TRUE(sink.chunks.empty());
  EXPECT_EQ(wrong.received, 0);
  // A sink that refuses ends the attempt and marks it.
  Reply(wrong, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/10"});
  sink.refuse = true;
  EXPECT_EQ(DownloadFlow::OnPartWrite(data, 1, 10, &wrong), 0u);
  EXPECT_TRUE(wrong.write_failed);
}

TEST(DownloadModelTest, NamesOfTargetTempAndFinalFiles) {
  EXPECT_EQ(TargetWithPlaceholder(L"/dl/a/movie.mp4"), L"/dl/a/movie.mp4");
  EXPECT_EQ(TargetWithPlaceholder(L"/dl/readme"), L"/dl/readme.aext");
  // A dotted folder does not give an extension-less file one.
  EXPECT_EQ(TargetWithPlaceholder(L"/dl/v1.2/readme"), L"/dl/v1.2/readme.aext");

  const std::wstring movie = L"/dl/a/movie.mp4";
  EXPECT_EQ(FinalName(movie, 0), L"/dl/a/movie.mp4");
  EXPECT_EQ(FinalName(movie, 3), L"/dl/a/movie_c3.mp4");
  EXPECT_EQ(FinalName(movie, 14), L"/dl/a/movie_c14.mp4");
  EXPECT_EQ(TempName(movie, 0), L"/dl/a/movie.mp4.tovi");
  EXPECT_EQ(TempName(movie, 2), L"/dl/a/movie_c2.mp4.tovi");

  const std::wstring readme = L"/dl/v1.2/readme.aext";
  EXPECT_EQ(FinalName(readme, 0), L"/dl/v1.2/readme");
  EXPECT_EQ(FinalName(readme, 1), L"/dl/v1.2/readme_c1");
  EXPECT_EQ(TempName(readme, 0), L"/dl/v1.2/readme.aext.tovi");
  EXPECT_EQ(TempName(readme, 1), L"/dl/v1.2/readme_c1.aext.tovi");
  EXPECT_EQ(FinalName(L"/dl/x.tar.gz", 1), L"/dl/x.tar_c1.gz");
}

TEST(DownloadModelTest, ProgressKeyHoldsEveryLayoutField) {
  EXPECT_EQ(ProgressKey(L"1234567", 3145728, 0, 1, 0), "1234567_3145728_0_1_0");
  EXPECT_EQ(ProgressKey(L"tovi-7-a-b", 5, 4294967295u, 20, 9), "tovi-7-a-b_5_4294967295_20_9");
  EXPECT_EQ(ProgressKey(L"文件", 1, 2, 3, 4), "\xE6\x96\x87\xE4\xBB\xB6_1_2_3_4");

  DownloadFile file(L"1234567");
  file.size = 3145728;
  file.part_mib = 1;
  file.SetTargetPath(L"/dl/f.bin");
  file.BuildTempName(1);
  EXPECT_EQ(file.temp_path, L"/dl/f_c1.bin.tovi");
  EXPECT_EQ(file.progress_key, "1234567_3145728_0_1_1");
}

TEST(DownloadModelTest, SavedMapTextRoundTrips) {
  std::unique_ptr<uint8_t[]> map(new uint8_t[kPartMapSize]());
  LoadPartMap(L"0011", map.get());
  EXPECT_EQ(map[2], 1);
  EXPECT_EQ(map[3], 1);
  EXPECT_EQ(map[4], 0);
  EXPECT_EQ(PartMapText(map.get(), 4), L"001100");
  // Text longer than the map is read only up to its end.
  std::wstring longText(kPartMapSize + 10, L'1');
  LoadPartMap(longText, map.get());
  EXPECT_EQ(map[kPartMapSize - 1], 1);
  EXPECT_EQ(PartMapText(map.get(), kMaxParts).size(), static_cast<size_t>(kPartMapSize));
  // Anything but '1' clears.
  LoadPartMap(L"1x1", map.get());
  EXPECT_EQ(map[0], 1);
  EXPECT_EQ(map[1], 0);
}

// The recorded final name stands before the token in the saved text, as letters: a reader of the
// bare text finds the same parts, and a build that knows no record still finds the token.
TEST(DownloadModelTest, SavedMapTextCarriesTheRecordedFinalName) {
  const std::string token = NewClaimToken();
  for (const int name : {-1, 0, 1, 9, 14}) {
    SCOPED_TRACE(name);
    const std::wstring text = SavedMapText(L"00111", token, name);
    EXPECT_EQ(std::count(text.begin(), text.end(), L'1'), 3);
    EXPECT_EQ(text.rfind(L'@'), text.size() - token.size() - 1);
    std::wstring bits;
    std::string held;
    int recorded = -2;
    SplitSavedMap(text, bits, held, &recorded);
    EXPECT_EQ(bits, L"00111");
    EXPECT_EQ(held, token);
    EXPECT_EQ(recorded, name);
  }
  // No record without a token (the build before tokens), nor one out of range.
  std::wstring bits;
  std::string held;
  int recorded = -2;
  SplitSavedMap(L"00111>b@IbcBd", bits, held, &recorded);
  EXPECT_EQ(recorded, -1);
  SplitSavedMap(L"00111>z@" + Utf8ToWide(token), bits, held, &recorded);
  EXPECT_EQ(recorded, -1);
  EXPECT_EQ(bits, L"00111>z");
}

TEST(DownloadModelTest, SpeedStepArithmetic) {
  DownloadProg prog(L"id");
  // First step of a resumed download: no jump, percent saved (40 - 0 > 5).
  SpeedStep s = prog.Step(40, 100);
  EXPECT_EQ(s.speed, 0);
  EXPECT_EQ(s.percent, 40);
  EXPECT_TRUE(s.save);
  EXPECT_EQ(s.tail, L"40,40,00:01:00");

  DownloadProg p2(L"id");
  p2.last_bytes = 1;
  p2.speed = 1000;
  EXPECT_EQ(p2.Step(3001, 1 << 30).speed, 2000);
  EXPECT_EQ(p2.Step(3001 + 1999, 1 << 30).speed, 2222);

  // Saves at more than 5 points either way.
  struct Save {
    int32_t saved, now;
    bool save;
  } saves[] = {{10, 15, false}, {10, 16, true}, {16, 10, true}, {16, 11, false}};
  for (const auto& c : saves) {
    DownloadProg p(L"id");
    p.last_bytes = 1;
    p.saved_prog = c.saved;
    EXPECT_EQ(p.Step(c.now, 100).save, c.save) << c.saved << "->" << c.now;
  }
  // done beyond total: no time left.
  DownloadProg p3(L"id");
  EXPECT_EQ(p3.Step(200, 100).left, 0);
  EXPECT_EQ(PercentDone(5, 0), 0);
}

TEST(DownloadModelTest, HeaderValues) {
  using DownloadFlow::GetHeaderInt64;
  EXPECT_EQ(GetHeaderInt64("x-bs-file-size:", "a: 1\nx-bs-file-size:  1234\r\nb: 2"), 1234);
  EXPECT_EQ(GetHeaderInt64("x-bs-file-size:", "x-bs-file-size: abc\n"), 0);
  EXPECT_EQ(GetHeaderInt64("x-bs-file-size:", "X-Bs-File-Size: 5\n"), 0);
  EXPECT_EQ(GetHeaderInt64("x-bs-meta-crc32:", "x-bs-meta-crc32: 1234xyz"), 1234);
  EXPECT_EQ(GetHeaderInt64("x-bs-meta-crc32:", "x-bs-meta-crc32: 99999999999999999999999"), 0);
  EXPECT_EQ(GetHeaderInt64("x-bs-meta-crc32:", "x-bs-meta-crc32: 1\nx-bs-meta-crc32: 2"), 1);
  EXPECT_EQ(GetHeaderInt64("n:", "n: -7"), -7);
  EXPECT_EQ(GetHeaderInt64("n:", ""), 0);
}

TEST(DownloadModelTest, RequestHeaderLines) {
  curl_slist* list = DownloadFlow::SetCurlHeaders(L"A: 1\r\nnocolon\n\nRange: bytes=0-5\nrange:x\nB: two words\r\n");
  std::vector<std::string> lines;
  for (curl_slist* l = list; l; l = l->next) lines.push_back(l->data);
  curl_slist_free_all(list);
  EXPECT_EQ(lines, (std::vector<std::string>{"A: 1", "B: two words"}));
}

// A reply's bytes are the part's only when it names them as the bytes of a file of the
// download's size, unencoded; judged from the headers of the reply that brings the body.
TEST(DownloadModelTest, ReplyMustBeThePartOfAFileOfTheDownloadsSize) {
  using namespace DownloadFlow;
  struct Case {
    const char* name;
    int64_t start, end;  // of a file of 1000 bytes
    std::initializer_list<const char*> lines;
    uint8_t refused;
  } cases[] = {
      {"the part", 100, 199, {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/1000"}, 0},
      {"names in any case, blanks", 100, 199, {"HTTP/1.1 206 x", "content-RANGE:  bytes 100-199/1000 "}, 0},
      {"the unit in any case", 100, 199, {"HTTP/1.1 206 x", "Content-Range: Bytes 100-199/1000"}, 0},
      {"another unit", 100, 199, {"HTTP/1.1 206 x", "Content-Range: items 100-199/1000"}, kReplyRange},
      {"other bytes", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 0-99/1000"}, kReplyRange},
      {"one byte short", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-198/1000"}, kReplyRange},
      {"no Content-Range", 100, 199, {"HTTP/1.1 206 x"}, kReplyRange},
      {"a longer file", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1003"}, kReplyTotal},
      {"a shorter file", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/997"}, kReplyTotal},
      {"an unknown total", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/*"}, kReplyTotal},
      {"a total that is no number", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000x"}, kReplyTotal},
      {"gzip",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "Content-Encoding: gzip"},
       kReplyEncoding},
      {"identity", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "Content-Encoding: Identity"}, 0},
      {"a coding in a list",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "Content-Encoding: identity, br"},
       kReplyEncoding},
      {"a coding on a second line",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Encoding: identity", "Content-Range: bytes 100-199/1000", "content-encoding: x"},
       kReplyEncoding},
      {"an empty coding", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "Content-Encoding: "}, 0},
      // A line that starts with a blank continues the field before it (an obsolete fold).
      {"a coding on a folded line",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "Content-Encoding: identity,", " gzip"},
       kReplyEncoding},
      {"a coding on a tab-folded line",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Encoding: identity,", "\tgzip", "Content-Range: bytes 100-199/1000"},
       kReplyEncoding},
      {"a fold of another field",
       100,
       199,
       {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/1000", "X-A: 1,", " gzip"},
       0},
      {"a folded range", 100, 199, {"HTTP/1.1 206 x", "Content-Range: bytes 100-199/", " 1000"}, kReplyRange},
      {"a folded length", 0, 999, {"HTTP/1.1 200 OK", "Content-Length: 1000", " 3"}, kReplyTotal},
      {"Apache's precompressed file",
       0,
       999,
       {"HTTP/1.1 206 x", "Content-Range: bytes 0-999/1077", "Content-Encoding: gzip"},
       kReplyTotal | kReplyEncoding},
      // Only the last reply of a redirect counts.
      {"after a redirect",
       100,
       199,
       {"HTTP/1.1 302 Found", "Content-Encoding: gzip", "Content-Range: bytes 0-9/5", "", "HTTP/1.1 206 x",
        "Content-Range: bytes 100-199/1000"},
       0},
      {"a redirect to another file",
       100,
       199,
       {"HTTP/1.1 302 Found", "Content-Range: bytes 100-199/1000", "", "HTTP/1.1 206 x",
        "Content-Range: bytes 100-199/2000"},
       kReplyTotal},
      // The whole file: only for a part that is the whole file, of its length.
      {"the whole file", 0, 999, {"HTTP/1.1 200 OK", "Content-Length: 1000"}, 0},
      {"the whole file for a part at 0", 0, 199, {"HTTP/1.1 200 OK", "Content-Length: 1000"}, kReplyRange},
      {"the whole file for a later part", 100, 199, {"HTTP/1.1 200 OK", "Content-Length: 1000"}, kReplyRange},
      {"a longer whole file", 0, 999, {"HTTP/1.1 200 OK", "Content-Length: 1003"}, kReplyTotal},
      {"a whole file of no length", 0, 999, {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, 0},
      {"a whole file, gzip",
       0,
       999,
       {"HTTP/1.1 200 OK", "Content-Length: 1000", "Content-Encoding: gzip"},
       kReplyEncoding},
      {"an error page", 0, 999, {"HTTP/1.1 404 Not Found", "Content-Length: 1000"}, kReplyStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPart part;
    part.start = c.start;
    part.end = c.end;
    part.file_size = 1000;
    RecordingSink sink;
    part.sink = &sink;
    ASSERT_TRUE(part.AllocBuffer());
    Reply(part, c.lines);
    EXPECT_EQ(ReplyRefusals(part), c.refused);
    // So the body callback takes the bytes for the part, or none of them reaches it (an error
    // page's are dropped).
    std::string body(static_cast<size_t>(part.Length()), 'b');
    EXPECT_EQ(OnPartWrite(body.data(), 1, body.size(), &part), c.refused & ~kReplyStatus ? 0u : body.size());
    EXPECT_EQ(sink.chunks.size(), c.refused == 0 ? 1u : 0u);
  }
}

// What a log line may say of a download address: no credentials, no query, one line, bounded.
TEST(DownloadModelTest, AddressesForTheLog) {
  struct Case {
    std::wstring url;
    std::string logged;
  } cases[] = {
      {L"https://h.example:8443/d/f.bin?sig=abc&t=1#x", "https://h.example:8443/d/f.bin"},
      {L"https://user:pw@h.example/d/f.bin", "https://h.example/d/f.bin"},
      {L"http://u@h:80?token=1", "http://h:80/"},
      {L"http://h/a@b/c?d@e", "http://h/a@b/c"},
      // A base64 password holds '/': libcurl takes no such address, and none of it is logged.
      {L"https://user:ab/cd+ef@host/f.bin", "(malformed address)"},
      {L"https://user:ab/cd@ef@host/f.bin?x", "(malformed address)"},
      {L"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {L"http://h/line\nbreak\x7f", "(malformed address)"},
      {L"http://h/\u6587\u4ef6.bin?k=v", "http://h/\xe6\x96\x87\xe4\xbb\xb6.bin"},
      {L"http://h/" + std::wstring(300, L'p') + L"?q", "http://h/" + std::string(151, 'p') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadFlow::AddressForLog(c.url), c.logged) << WideToUtf8(c.url);
}

TEST(DownloadModelTest, ContentHashFieldOfCloudIds) {
  EXPECT_EQ(DownloadFlow::ToviHashFromId(L"tovi-123-abc-FqmZ-jZ_x3"), L"FqmZ-jZ_x3");
  EXPECT_EQ(DownloadFlow::ToviHashFromId(L"tovi-123-abc-"), L"");
  EXPECT_EQ(DownloadFlow::ToviHashFromId(L"tovi-123-abc"), L"");
  EXPECT_EQ(DownloadFlow::ToviHashFromId(L"98765"), L"");
}

}  // namespace
