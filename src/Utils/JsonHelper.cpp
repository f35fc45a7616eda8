/*
 * Unpacks a scrambled zip reply held in memory into JSON text, and parses such text into a
 * document with a verdict. GetFromZip restores its own copy of the body, lets minizip read it
 * through the Mem callbacks over one MemoryFile, and collects matching entries with
 * AppendCurrentEntry. The two parsing functions share ParseDefault and turn exceptions into the
 * error verdict. Failed parses are logged by size, without the text.
 */
#include "Utils/JsonHelper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"

namespace {

// A read-only zip "file" over bytes in memory, for minizip's ioapi.
struct MemoryFile {
  // Borrowed: the string must outlive the open archive and stay unchanged while minizip reads it.
  const std::string* bytes;
  uint64_t pos = 0;
};

// The file name is ignored: the opaque pointer is the MemoryFile itself and becomes the stream
// that the other callbacks get.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int mode) {
  return (mode & ZLIB_FILEFUNC_MODE_WRITE) ? nullptr : opaque;
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  uint64_t total = f->bytes->size();
  if (f->pos >= total) return 0;
  // Cut to what is left: with 100 bytes and pos 90, a request for 20 copies 10.
  uLong n = static_cast<uLong>(std::min<uint64_t>(size, total - f->pos));
  memcpy(buf, f->bytes->data() + f->pos, n);
  f->pos += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->pos; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemoryFile*>(stream);
  uint64_t total = f->bytes->size();
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? f->pos : total;
  if (origin != ZLIB_FILEFUNC_SEEK_SET && origin != ZLIB_FILEFUNC_SEEK_CUR && origin != ZLIB_FILEFUNC_SEEK_END)
    return -1;
  // Testing the offset first keeps the subtraction from wrapping, and pos cannot pass the end.
  // With 100 bytes and pos 90, a relative seek of 20 fails because 90 is above 80. Offsets are
  // unsigned, so from the end only 0 is accepted.
  if (offset > total || base > total - offset) return -1;
  f->pos = base + offset;
  return 0;
}

// Nothing to release: the MemoryFile lives on the stack of GetFromZip.
int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

struct UnzCloser {
  void operator()(unzFile z) const { unzClose(z); }
};
using UnzPtr = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzCloser>;

// Appends the current entry to `out` when it extracts whole (exactly its stated size, CRC
// checked) and keeps `out` within `limit`; otherwise leaves `out` as it was. The stated size is
// only compared, never allocated.
void AppendCurrentEntry(unzFile zip, uint64_t statedSize, std::string& out, size_t limit) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return;
  const size_t start = out.size();
  char chunk[64 * 1024];
  bool ok = true;
  while (true) {
    int n = unzReadCurrentFile(zip, chunk, sizeof chunk);
    if (n == 0) break;
    // The limit covers all text collected so far, not this entry alone: at a limit of 100 with 60
    // held, an entry of 50 is dropped, yet a later one of 30 still fits.
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
  if (out.size() - start != statedSize) ok = false;    // minizip checks the CRC only then
  if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;  // CRC mismatch shows here
  if (!ok) out.resize(start);
}

// Parses with the default reader settings; false (and `errors`) when the text is no document.
bool ParseDefault(const std::string& text, Json::Value& out, std::string& errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && errors.empty();
}

}  // namespace

namespace JsonHelper {

std::string GetFromZip(std::string body) {
  std::string result;
  try {
    const uint8_t key = GetSettings().EnvelopeKey;
    const size_t limit = static_cast<size_t>(std::max<int64_t>(0, GetSettings().MaxZipEntryBytes));
    // XOR undoes itself, so the same key restores the bytes; it has to happen before minizip reads
    // any header there.
    for (size_t i = 0; i < body.size() && i < 9; ++i) body[i] = static_cast<char>(body[i] ^ key);

    MemoryFile file{&body};
    zlib_filefunc64_def funcs{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &file};
    // Declared after the MemoryFile, so the archive is closed before the bytes it reads are gone.
    UnzPtr zip(unzOpen2_64(&file, &funcs));
    if (!zip) return result;
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
      unz_file_info64 info{};
      char name[8] = {};
      if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      // The full length is tested first, so a longer name cut to fit the buffer cannot match.
      if (info.size_filename != 4 || memcmp(name, "json", 4) != 0) continue;
      AppendCurrentEntry(zip.get(), info.uncompressed_size, result, limit);
    }
  } catch (...) {
    // The body itself may carry credentials: only its size is logged.
    VLOG("parseJsonError body=%zu bytes", body.size());
  }
  return result;
}

std::wstring GetJson(std::string text, Json::Value& out) {
  try {
    std::string errors;
    if (!ParseDefault(text, out, errors)) {
      VLOG("parseJsonError outjson=%zu bytes", text.size());
      return L"error";
    }
    return L"success";
  } catch (...) {
    VLOG("unkownError %d", 2);
    return L"error";
  }
}

std::wstring GetJsonWith_state(std::string text, Json::Value& out) {
  if (text.empty()) return L"error";
  try {
    std::string errors;
    if (!ParseDefault(text, out, errors)) {
      VLOG("parseJsonError outjson=%zu bytes", text.size());
      return L"error";
    }
    const Json::Value& doc = out;
    // A missing member reads as empty text, so a document without a state is no success; an array
    // as the root makes get throw and ends in the catch below.
    std::string state = doc.get("state", "").asString();
    std::string message = doc.get("message", "").asString();
    if (state == "success") return L"success";
    return Utf8ToWide(message);
  } catch (...) {
    VLOG("unkownError %d", 2);
    return L"error";
  }
}

}  // namespace JsonHelper
