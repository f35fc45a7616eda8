#include "DAL/CipherVfs.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "DAL/DbCodec.h"

namespace {

// A file control of our own; other VFSes answer it with SQLITE_NOTFOUND.
constexpr int kFcntlSetKey = 0x56524e4b;  // "VRNK"

struct SetKeyArg {
  const void* key;
  int length;
};

sqlite3_vfs* g_real = nullptr;  // the unix VFS underneath
sqlite3_vfs g_vfs{};

bool IsPageSize(int n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

uint32_t GetBe32(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
void PutBe32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

// The bytes the pager adds up for a journal record's checksum (before its nonce).
uint32_t JournalSampleSum(const uint8_t* page, int pageSize) {
  uint32_t sum = 0;
  for (int i = pageSize - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

enum class Kind { Other, MainDb, MainJournal };

// A journal record is written (and read back) as: page number (4 bytes, big-endian), page
// image, checksum (4 bytes). The pager makes these three calls back to back, and makes other
// calls (header, sync) in between records, so a page image is recognised by the call before
// it. The checksum covers sampled bytes of the image as it is on disk, so it is translated
// between the plain and the encrypted image.
struct JournalTrack {
  enum class Last { None, Number, Page } last = Last::None;
  int64_t at = 0;         // Number: offset of the page number. Page: offset just past the image.
  uint32_t page = 0;      // Number: its value.
  uint32_t plainSum = 0;  // Page: sample sums of the plain and the encrypted image.
  uint32_t cipherSum = 0;
};

struct CipherFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;  // the unix file, allocated right behind this struct
  Kind kind = Kind::Other;
  CipherFile* mainDb = nullptr;    // journals: the database file they belong to
  std::unique_ptr<DbCodec> codec;  // main db: set by the key; journals: a copy of its key
  int pageSize = 0;                // main db: the page size last seen, 0 when unknown
  JournalTrack track;
};

extern const sqlite3_io_methods g_methods;

CipherFile* Cf(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f); }

// The codec in force for this file, or null when it is plain.
DbCodec* CodecOf(CipherFile* f) {
  if (f->kind == Kind::MainDb) return f->codec.get();
  if (f->kind == Kind::MainJournal && f->mainDb && f->mainDb->codec) {
    if (!f->codec || f->codec->key() != f->mainDb->codec->key())
      f->codec = std::make_unique<DbCodec>(f->mainDb->codec->key());
    return f->codec.get();
  }
  return nullptr;
}

// --- Main database file ------------------------------------------------------------------

// Reads one whole page and decrypts it. SHORT_READ keeps SQLite's meaning: the missing tail is
// zeros (and a page wholly past the end is all zeros, not decrypted).
int ReadPage(CipherFile* f, DbCodec* codec, uint8_t* buf, int size, int64_t off) {
  int rc = f->real->pMethods->xRead(f->real, buf, size, off);
  if (rc == SQLITE_OK) return codec->Decrypt(static_cast<uint32_t>(off / size + 1), buf, size) ? rc : SQLITE_IOERR_READ;
  if (rc != SQLITE_IOERR_SHORT_READ) return rc;
  sqlite3_int64 fileSize = 0;
  if (f->real->pMethods->xFileSize(f->real, &fileSize) != SQLITE_OK) return SQLITE_IOERR_READ;
  int64_t valid = fileSize - off;
  if (valid > 0 && valid < size) {
    if (!codec->Decrypt(static_cast<uint32_t>(off / size + 1), buf, size)) return SQLITE_IOERR_READ;
    memset(buf + valid, 0, size - valid);
  }
  return rc;
}

// The page size to use for a read that is not a whole page: the last one seen, else the one
// page 1 shows in plain, else unknown (0).
int KnownPageSize(CipherFile* f) {
  if (f->pageSize) return f->pageSize;
  uint8_t head[24];
  if (f->real->pMethods->xRead(f->real, head, sizeof head, 0) == SQLITE_OK && DbCodec::IsReadableHeader(head))
    f->pageSize = head[16] * 256 + head[17] * 65536;
  return f->pageSize;
}

int MainRead(CipherFile* f, DbCodec* codec, void* buf, int amt, int64_t off) {
  auto* out = static_cast<uint8_t*>(buf);
  if (IsPageSize(amt) && off % amt == 0) {
    f->pageSize = amt;
    return ReadPage(f, codec, out, amt, off);
  }
  // Parts of pages (the header probes): decrypt the pages they lie in.
  int size = KnownPageSize(f);
  if (!size) return f->real->pMethods->xRead(f->real, buf, amt, off);
  auto page = std::make_unique<uint8_t[]>(size);
  int result = SQLITE_OK;
  while (amt > 0) {
    int64_t pageStart = off - off % size;
    int rc = ReadPage(f, codec, page.get(), size, pageStart);
    if (rc == SQLITE_IOERR_SHORT_READ)
      result = rc;
    else if (rc != SQLITE_OK)
      return rc;
    int from = static_cast<int>(off - pageStart);
    int n = std::min(amt, size - from);
    memcpy(out, page.get() + from, n);
    out += n;
    off += n;
    amt -= n;
  }
  return result;
}

int MainWrite(CipherFile* f, DbCodec* codec, const void* buf, int amt, int64_t off) {
  // The pager writes whole pages only; anything else would need a read-modify-write that
  // it never asks for, so it is refused rather than stored in plain.
  if (!IsPageSize(amt) || off % amt != 0) return SQLITE_IOERR_WRITE;
  f->pageSize = amt;
  const uint8_t* enc = codec->EncryptCopy(static_cast<uint32_t>(off / amt + 1), buf, amt);
  if (!enc) return SQLITE_IOERR_WRITE;
  return f->real->pMethods->xWrite(f->real, enc, amt, off);
}

// --- Rollback journal --------------------------------------------------------------------

int JournalRead(CipherFile* f, DbCodec* codec, void* buf, int amt, int64_t off) {
  JournalTrack& t = f->track;
  JournalTrack was = t;
  t.last = JournalTrack::Last::None;
  int rc = f->real->pMethods->xRead(f->real, buf, amt, off);
  if (rc != SQLITE_OK) return rc;
  if (amt == 4 && was.last == JournalTrack::Last::Page && off == was.at) {
    PutBe32(buf, GetBe32(buf) - was.cipherSum + was.plainSum);
  } else if (amt == 4) {
    t = {JournalTrack::Last::Number, off, GetBe32(buf), 0, 0};
  } else if (was.last == JournalTrack::Last::Number && off == was.at + 4 && IsPageSize(amt) && was.page) {
    auto* page = static_cast<uint8_t*>(buf);
    uint32_t cipherSum = JournalSampleSum(page, amt);
    if (!codec->Decrypt(was.page, page, amt)) return SQLITE_IOERR_READ;
    t = {JournalTrack::Last::Page, off + amt, 0, JournalSampleSum(page, amt), cipherSum};
  }
  return rc;
}

int JournalWrite(CipherFile* f, DbCodec* codec, const void* buf, int amt, int64_t off) {
  JournalTrack& t = f->track;
  JournalTrack was = t;
  t.last = JournalTrack::Last::None;
  if (amt == 4 && was.last == JournalTrack::Last::Page && off == was.at) {
    uint8_t sum[4];
    PutBe32(sum, GetBe32(buf) - was.plainSum + was.cipherSum);
    return f->real->pMethods->xWrite(f->real, sum, 4, off);
  }
  if (amt == 4) {
    int rc = f->real->pMethods->xWrite(f->real, buf, amt, off);
    if (rc == SQLITE_OK) t = {JournalTrack::Last::Number, off, GetBe32(buf), 0, 0};
    return rc;
  }
  if (was.last == JournalTrack::Last::Number && off == was.at + 4 && IsPageSize(amt) && was.page) {
    const uint8_t* enc = codec->EncryptCopy(was.page, buf, amt);
    if (!enc) return SQLITE_IOERR_WRITE;
    int rc = f->real->pMethods->xWrite(f->real, enc, amt, off);
    if (rc == SQLITE_OK)
      t = {JournalTrack::Last::Page, off + amt, 0, JournalSampleSum(static_cast<const uint8_t*>(buf), amt),
           JournalSampleSum(enc, amt)};
    return rc;
  }
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}

// --- io methods ----------------------------------------------------------------------------

int XClose(sqlite3_file* file) {
  CipherFile* f = Cf(file);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~CipherFile();
  return rc;
}

int XRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  CipherFile* f = Cf(file);
  DbCodec* codec = CodecOf(f);
  if (!codec) return f->real->pMethods->xRead(f->real, buf, amt, off);
  return f->kind == Kind::MainDb ? MainRead(f, codec, buf, amt, off) : JournalRead(f, codec, buf, amt, off);
}

int XWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  CipherFile* f = Cf(file);
  DbCodec* codec = CodecOf(f);
  if (!codec) return f->real->pMethods->xWrite(f->real, buf, amt, off);
  return f->kind == Kind::MainDb ? MainWrite(f, codec, buf, amt, off) : JournalWrite(f, codec, buf, amt, off);
}

int XTruncate(sqlite3_file* file, sqlite3_int64 size) {
  CipherFile* f = Cf(file);
  f->track.last = JournalTrack::Last::None;
  return f->real->pMethods->xTruncate(f->real, size);
}

int XSync(sqlite3_file* file, int flags) {
  CipherFile* f = Cf(file);
  f->track.last = JournalTrack::Last::None;
  return f->real->pMethods->xSync(f->real, flags);
}

int XFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Cf(file)->real->pMethods->xFileSize(Cf(file)->real, size);
}
int XLock(sqlite3_file* file, int level) { return Cf(file)->real->pMethods->xLock(Cf(file)->real, level); }
int XUnlock(sqlite3_file* file, int level) { return Cf(file)->real->pMethods->xUnlock(Cf(file)->real, level); }
int XCheckReservedLock(sqlite3_file* file, int* out) {
  return Cf(file)->real->pMethods->xCheckReservedLock(Cf(file)->real, out);
}

int XFileControl(sqlite3_file* file, int op, void* arg) {
  CipherFile* f = Cf(file);
  if (op == kFcntlSetKey) {
    if (f->kind != Kind::MainDb) return SQLITE_NOTFOUND;
    auto* k = static_cast<SetKeyArg*>(arg);
    try {
      f->codec = k->length > 0 ? std::make_unique<DbCodec>(DbCodec::DeriveKey(k->key, k->length)) : nullptr;
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_PRAGMA && f->kind == Kind::MainDb && f->codec) {
    // A WAL would hold plain pages: say so at the pragma instead of failing at the next write.
    auto** a = static_cast<char**>(arg);
    if (a[1] && a[2] && sqlite3_stricmp(a[1], "journal_mode") == 0 && sqlite3_stricmp(a[2], "wal") == 0) {
      a[0] = sqlite3_mprintf("an encrypted database keeps its rollback journal");
      return SQLITE_ERROR;
    }
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int XSectorSize(sqlite3_file* file) { return Cf(file)->real->pMethods->xSectorSize(Cf(file)->real); }

int XDeviceCharacteristics(sqlite3_file* file) {
  CipherFile* f = Cf(file);
  int dc = f->real->pMethods->xDeviceCharacteristics(f->real);
  // Atomic-write devices would make the pager keep the journal in memory and spill it in
  // chunks that are not records; keyed files never claim them.
  if (CodecOf(f) || (f->kind == Kind::MainJournal && f->mainDb && f->mainDb->codec)) {
    dc &= ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
            SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
            SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC);
  }
  return dc;
}

int XShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Cf(file)->real->pMethods->xShmMap(Cf(file)->real, page, size, extend, out);
}
int XShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Cf(file)->real->pMethods->xShmLock(Cf(file)->real, offset, n, flags);
}
void XShmBarrier(sqlite3_file* file) { Cf(file)->real->pMethods->xShmBarrier(Cf(file)->real); }
int XShmUnmap(sqlite3_file* file, int deleteFlag) {
  return Cf(file)->real->pMethods->xShmUnmap(Cf(file)->real, deleteFlag);
}

// A mapped page would bypass the cipher: keyed files say "no mapping", and SQLite reads instead.
int XFetch(sqlite3_file* file, sqlite3_int64 off, int amt, void** out) {
  CipherFile* f = Cf(file);
  if (CodecOf(f)) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFetch(f->real, off, amt, out);
}
int XUnfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  CipherFile* f = Cf(file);
  if (CodecOf(f) && !p) return SQLITE_OK;
  return f->real->pMethods->xUnfetch(f->real, off, p);
}

const sqlite3_io_methods g_methods = {
    3,
    XClose,
    XRead,
    XWrite,
    XTruncate,
    XSync,
    XFileSize,
    XLock,
    XUnlock,
    XCheckReservedLock,
    XFileControl,
    XSectorSize,
    XDeviceCharacteristics,
    XShmMap,
    XShmLock,
    XShmBarrier,
    XShmUnmap,
    XFetch,
    XUnfetch,
};

// --- VFS ---------------------------------------------------------------------------------

int VOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = new (file) CipherFile();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CipherFile));
  f->real->pMethods = nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = Kind::MainDb;
    // The database is private to its user (its journal inherits the mode from it).
    if ((flags & SQLITE_OPEN_CREATE) && name) {
      int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    }
  } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    CipherFile* owner = db && db->pMethods == &g_methods ? Cf(db) : nullptr;
    if (flags & SQLITE_OPEN_WAL) {
      // A WAL would hold plain pages of a keyed database.
      if (owner && owner->codec) {
        f->~CipherFile();
        return SQLITE_CANTOPEN;
      }
    } else {
      f->kind = Kind::MainJournal;
      f->mainDb = owner;
    }
  }
  int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~CipherFile();
    file->pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &g_methods;
  return SQLITE_OK;
}

int VDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_real->xDelete(g_real, name, syncDir); }
int VAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int VFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* VDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void VDlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*VDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void VDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int VRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int VSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int VCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int VGetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int VCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

bool RegisterCipherVfs() {
  static const bool registered = [] {
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
    if (!real) return false;
    g_real = real;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(CipherFile)) + real->szOsFile;
    g_vfs.mxPathname = real->mxPathname;
    g_vfs.zName = kCipherVfsName;
    g_vfs.xOpen = VOpen;
    g_vfs.xDelete = VDelete;
    g_vfs.xAccess = VAccess;
    g_vfs.xFullPathname = VFullPathname;
    g_vfs.xDlOpen = VDlOpen;
    g_vfs.xDlError = VDlError;
    g_vfs.xDlSym = VDlSym;
    g_vfs.xDlClose = VDlClose;
    g_vfs.xRandomness = VRandomness;
    g_vfs.xSleep = VSleep;
    g_vfs.xCurrentTime = VCurrentTime;
    g_vfs.xGetLastError = VGetLastError;
    g_vfs.xCurrentTimeInt64 = VCurrentTimeInt64;
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
  }();
  return registered;
}

bool CipherVfsSetKey(sqlite3* db, const void* key, int length) {
  if (!db || length < 0) return false;
  SetKeyArg arg{key, length};
  return sqlite3_file_control(db, "main", kFcntlSetKey, &arg) == SQLITE_OK;
}
