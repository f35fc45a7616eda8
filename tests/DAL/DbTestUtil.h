// Helpers for the database tests: a second connection to the test file, raw file access, and
// a wait for the database worker with a deadline.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DAL/CipherVfs.h"
#include "DAL/DBHelper.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "support/TestSupport.h"

namespace dbtest {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// A connection of the test's own through the cipher VFS, keyed with `key` (empty: plain).
inline Db OpenRaw(const std::string& path, const std::string& key = GetSettings().DbKey) {
  RegisterCipherVfs();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kCipherVfsName);
  Db out(db);
  if (rc != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << rc;
  if (!key.empty() && !CipherVfsSetKey(db, key.data(), static_cast<int>(key.size()))) ADD_FAILURE() << "key";
  return out;
}

inline int Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// First column of the first row as text ("" when none).
inline std::string QueryText(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(s, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(s);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline uint32_t FileMode(const std::string& path) {
  return static_cast<uint32_t>(std::filesystem::status(path).permissions()) & 0777;
}

// Waits until every task queued on g_dbPool before this call has run.
inline void DrainDbPool(std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = g_dbPool.enqueue([] {});
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "database worker overran";
}

// A program folder with DBHelper open on its data/datav1.db.
class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.dataDir() + "datav1.db";
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(path_)));
  }
  void TearDown() override { DBHelper::Instance().Close(); }
  DBHelper& db() { return DBHelper::Instance(); }

  testsupport::TempProgramDir dir_;
  std::string path_;
};

}  // namespace dbtest
