// The Tovi wire form without a server: bodies, header block, token renewal, login address,
// item ids and entry reading.
#include "DAL/ToviProtocol.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "Utils/JsonHelper.h"

namespace {

// Pins the text the client exchanges with the service by calling the protocol functions directly
// and comparing whole strings, so a change in key order, spacing or escaping fails a test. Bodies
// built from awkward input are also parsed back, which shows what a JSON reader makes of them.
// ParseOrFail does that parsing and also prepares the replies handed to the entry readers; a parse
// failure is recorded but does not stop the calling test. The tests share no state and can run in
// any order.
Json::Value ParseOrFail(const std::string& text) {
  Json::Value v;
  EXPECT_EQ(JsonHelper::GetJson(text, v), L"success") << text;
  return v;
}

TEST(ToviProtocolTest, BodiesAreExactAndQuoteTheCallersValues) {
  // The two stamps differ in scale: ts takes 1594688700 while time takes 1594688700123, three
  // digits longer, so the two builders' arguments are not interchangeable.
  EXPECT_EQ(tovi::BodyCreateDestination(1594688700), R"({"ts":1594688700})");
  EXPECT_EQ(tovi::BodyOfflineQuota(1594688700123), R"({"time":1594688700123})");
  EXPECT_EQ(tovi::BodyCheckDestination(L"d-1"), R"({"destination":"d-1"})");
  EXPECT_EQ(tovi::BodyFileList(L"/我的"),
            "{\"parentPath\":\"/\xE6\x88\x91\xE7\x9A\x84\",\"start\":0,\"limit\":200000,"
            "\"orderby\":[[\"ctime\", \"desc\"], [\"directory\", \"desc\"]]}");
  EXPECT_EQ(tovi::BodyDownload(L"/a b.txt"), R"({"path":"/a b.txt"})");
  EXPECT_EQ(tovi::BodyTrash(L"/x"), R"({"sourcePath":["/x"]})");
  EXPECT_EQ(tovi::BodyOfflineParse(L"magnet:?xt=urn:btih:1"), R"({"textLink":"magnet:?xt=urn:btih:1"})");
  EXPECT_EQ(tovi::BodyOfflineAdd(L"h1"), R"({"savePath":"/","task":[{"ignore":[null],"hash":"h1"}]})");
  EXPECT_EQ(tovi::BodyOfflineDelete(L"t1"), R"({"deleteFile":false,"taskIdentity":["t1"]})");
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(tovi::kBodyOfflineList,
               R"({"skip": 0,"limit":1000,"start":0,"orderby": [["create_time", "desc"], ["name", "desc"]]})");

  // A value that tries to close the string and add members stays one string value.
  std::wstring hostile = L"a\",\"limit\":1}\\\n\x01/";
  std::string body = tovi::BodyFileList(hostile);
  // The quotes, the backslash, the newline and the control character are each escaped, while the
  // slash passes as it is.
  EXPECT_TRUE(body.starts_with(R"({"parentPath":"a\",\"limit\":1}\\\n\u0001/","start":0,)")) << body;
  Json::Value parsed = ParseOrFail(body);
  EXPECT_EQ(parsed["parentPath"].asString(), "a\",\"limit\":1}\\\n\x01/");
  EXPECT_EQ(parsed["limit"].asInt(), 200000);
  EXPECT_EQ(ParseOrFail(tovi::BodyOfflineAdd(hostile))["task"][0]["hash"].asString(),
            "a\",\"limit\":1}\\\n\x01/");
}

TEST(ToviProtocolTest, HeaderBlockSendsOnlyAUsableToken) {
  // Without a token the Authorization line is left out altogether, and the block has no newline
  // after its last line.
  EXPECT_EQ(tovi::HeaderBlock(L""), L"User-Agent: Brendalo-cli:0.1\nContent-Type: application/json");
  EXPECT_EQ(tovi::HeaderBlock(L"tok"),
            L"User-Agent: Brendalo-cli:0.1\nContent-Type: application/json\nAuthorization: Bearer tok");
  // A line break inside a token would end its header and start another, so a token holding such a
  // character is dropped whole instead of being trimmed.
  for (const wchar_t* bad : {L"tok\r\nX-Evil: 1", L"tok\n", L"t\x7fk", L"t\tk"})
    EXPECT_EQ(tovi::HeaderBlock(bad), tovi::HeaderBlock(L"")) << "token with a control character";
}

TEST(ToviProtocolTest, RenewedTokenFromTheAuthorizationLineOnly) {
  // Each case pairs a reply's header block with the token to adopt; nullopt means the reply brings
  // none. Outer spaces and a leading "Bearer " are removed, so "  Bearer new-1 " gives "new-1",
  // and a value without that prefix is taken as it stands. The last header needs no newline after
  // it.
  const struct {
    const char* block;
    std::optional<std::wstring> token;
  } cases[] = {
      {"HTTP/1.1 200 OK\nAuthorization:  Bearer new-1 \nContent-Type:  application/json\nproxy: 0\n", L"new-1"},
      {"HTTP/1.1 200 OK\nAuthorization:  plain-2\nX: y\n", L"plain-2"},
      {"HTTP/1.1 200 OK\nAuthorization: Bearer last", L"last"},
      {"HTTP/1.1 200 OK\nContent-Type:  application/json\nproxy: 0\n", std::nullopt},
      {"HTTP/1.1 200 OK\nauthorization:  Bearer lower\n", std::nullopt},  // the exact case only
      {"HTTP/1.1 200 OK\nX-Authorization:  Bearer other\n", std::nullopt},
      {"HTTP/1.1 200 OK\nAuthorization:  \n", std::nullopt},         // nothing to use
      {"HTTP/1.1 200 OK\nAuthorization:  Bearer \n", std::nullopt},  // "Bearer " and nothing
      {"HTTP/1.1 200 OK\nAuthorization:  Bearer a\x01z\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tovi::RenewedToken(c.block), c.token) << c.block;
}

TEST(ToviProtocolTest, LoginUrlEncodesTheDestination) {
  EXPECT_EQ(tovi::LoginUrl("account.tovi.invalid", L"dest-Ab_9.~", "VarnelDesk01"),
            L"https://account.tovi.invalid/login?destination=dest-Ab_9.~&appid=VarnelDesk01"
            L"&response=query&state=1234&lang=zh-CN");
  // Encoding works on UTF-8 bytes, so 我 becomes %E6%88%91, and & and = are encoded so that the
  // value cannot add query parameters.
  EXPECT_EQ(tovi::LoginUrl("h", L"a&b=c\r\n#/我", "X"),
            L"https://h/login?destination=a%26b%3Dc%0D%0A%23%2F%E6%88%91&appid=X&response=query&state=1234&lang=zh-CN");
  EXPECT_EQ(tovi::LoginUrl("h", L"error", "X"),
            L"https://h/login?destination=error&appid=X&response=query&state=1234&lang=zh-CN");
}

TEST(ToviProtocolTest, ItemIdsAndTheirUserId) {
  EXPECT_EQ(tovi::ItemId(123, "abc", "xyz"), L"tovi-123-abc-xyz");
  EXPECT_EQ(tovi::UserIdOfItem(L"tovi-123-abc-xyz"), 123);
  EXPECT_EQ(tovi::UserIdOfItem(L"tovi-7"), 7);
  // The largest value an int32 can hold still parses, and the two parts after it may be empty.
  EXPECT_EQ(tovi::UserIdOfItem(L"tovi-2147483647--"), 2147483647);
  // In turn: no digits, a letter among the digits, a number beyond int32, no prefix, and nothing
  // after the prefix. Each gives nullopt, not 0.
  for (const wchar_t* bad : {L"tovi--abc-xyz", L"tovi-12a-b-c", L"tovi-99999999999-a-b", L"123-abc", L"tovi-"})
    EXPECT_EQ(tovi::UserIdOfItem(bad), std::nullopt) << bad;
}

TEST(ToviProtocolTest, EntryReadersFillEveryField) {
  // The numbers all differ, so a field filled from another field's key would show up below.
  Json::Value file = ParseOrFail(R"({"identity":"id1","hash":"h1","user_identity":9,"path":"/文件.txt",
    "name":"文件.txt","ext":"txt","size":1536,"mime":"text/plain","deleted":true,"parent":"p0","type":3,
    "directory":false,"atime":11,"ctime":1594688700000,"mtime":13,"version":14,"locking":true,"op":15,
    "preview":true,"preview_type":16,"flag":17,"unique_identity":"u1","share":true,
    "download_address":"https://x/y","unlockTime":18})");
  CloudFileEntry e;
  tovi::ReadFileEntry(file, e);
  EXPECT_EQ(e.identity, "id1");
  EXPECT_EQ(e.hash, "h1");
  EXPECT_EQ(e.user_identity, 9);
  EXPECT_EQ(e.path, L"/文件.txt");
  EXPECT_EQ(e.name, L"文件.txt");
  EXPECT_EQ(e.ext, "txt");
  EXPECT_EQ(e.size, 1536);
  // Derived from size, as the reply has no such member: 1536 / 1024 = 1.5.
  EXPECT_EQ(e.size_text, L"1.50KB");
  EXPECT_EQ(e.mime, "text/plain");
  EXPECT_TRUE(e.deleted);
  EXPECT_EQ(e.parent, "p0");
  EXPECT_EQ(e.type, 3);
  EXPECT_FALSE(e.directory);
  EXPECT_EQ(e.atime, 11);
  EXPECT_EQ(e.ctime, 1594688700000);
  EXPECT_EQ(e.mtime, 13);
  EXPECT_EQ(e.version, 14);
  EXPECT_TRUE(e.locking);
  EXPECT_EQ(e.op, 15);
  EXPECT_TRUE(e.preview);
  EXPECT_EQ(e.preview_type, 16);
  EXPECT_EQ(e.flag, 17);
  EXPECT_EQ(e.unique_identity, "u1");
  EXPECT_TRUE(e.share);
  EXPECT_EQ(e.download_address, L"https://x/y");
  EXPECT_EQ(e.unlockTime, 18);

  Json::Value task = ParseOrFail(R"({"taskIdentity":"t1","fileHash":"fh","user_identity":9,"accessPath":"/a",
    "name":"a","password":"pw","size":2048,"fileMime":"video/mp4","type":2,"createTime":5000,"progress":42,
    "status":3,"op":4,"fileType":5,"kind":6,"saveIdentity":"s1","textLink":"magnet:x","processedSize":77,
    "directory":true,"locking":true})");
  CloudFileEntry t;
  tovi::ReadOfflineEntry(task, t);
  EXPECT_EQ(t.identity, "t1");
  EXPECT_EQ(t.hash, "fh");
  EXPECT_EQ(t.path, L"/a");
  // A task shares the file entry's struct, so some fields carry another meaning: ext holds the
  // password, mtime the progress, version the status and unlockTime the processed size.
  EXPECT_EQ(t.ext, "pw");
  EXPECT_EQ(t.size_text, L"2.00KB");
  EXPECT_EQ(t.mime, "video/mp4");
  EXPECT_EQ(t.parent, "offline");
  EXPECT_EQ(t.atime, 5000);
  EXPECT_EQ(t.ctime, 5000);
  EXPECT_EQ(t.mtime, 42);
  EXPECT_EQ(t.version, 3);
  EXPECT_EQ(t.preview_type, 5);
  EXPECT_EQ(t.flag, 6);
  EXPECT_EQ(t.unique_identity, "s1");
  EXPECT_EQ(t.download_address, L"magnet:x");
  EXPECT_EQ(t.unlockTime, 77);
  EXPECT_FALSE(t.directory);  // fixed for a task, whatever the reply says
  EXPECT_FALSE(t.locking);

  CloudFileEntry empty;
  // Absent members are no error: the text fields stay empty and a size of 0 reads "0B".
  tovi::ReadFileEntry(Json::Value(Json::objectValue), empty);
  EXPECT_EQ(empty.size_text, L"0B");
  EXPECT_TRUE(empty.identity.empty());

  CloudFileEntry wrong;
  // A member that is present with the wrong type throws, as does a reply that is not an object, so
  // callers have to be ready to catch Json::Exception.
  EXPECT_THROW(tovi::ReadFileEntry(ParseOrFail(R"({"size":"big"})"), wrong), Json::Exception);
  EXPECT_THROW(tovi::ReadFileEntry(ParseOrFail(R"({"name":{"x":1}})"), wrong), Json::Exception);
  EXPECT_THROW(tovi::ReadFileEntry(ParseOrFail(R"([1])"), wrong), Json::Exception);
}

}  // namespace
