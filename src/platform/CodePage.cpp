/*
 * Converts text between wide strings and a named charset by running iconv over the input in a loop
 * with a fixed stack buffer. Each pass appends what was converted, then either goes on with an
 * emptied buffer or replaces one bad unit and steps past it, so bad input never ends the
 * conversion early. Both directions name UTF-32LE explicitly, which keeps a byte order mark out
 * and relies on a four-byte little-endian wchar_t.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <iconv.h>

namespace platform {
namespace {

// iconv descriptors are not thread-safe; each call opens its own (cheap next to the I/O around it).
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string WideToCharset(const std::wstring& text, const std::string& charset) {
  if (text.empty()) return {};
  Iconv cd(charset.c_str(), "UTF-32LE");
  if (!cd.ok()) return {};
  std::string out;
  out.reserve(text.size() * 2);
  char buf[4096];
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  size_t inLeft = text.size() * sizeof(wchar_t);
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    out.append(buf, o - buf);
    if (r == static_cast<size_t>(-1)) {
      // The buffer is full, not the input bad: iconv has already advanced in and inLeft, so the
      // next pass resumes there.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: one character the charset lacks (or a bad code point).
      out.push_back('?');
      in += sizeof(wchar_t);
      inLeft -= inLeft >= sizeof(wchar_t) ? sizeof(wchar_t) : inLeft;
    }
  }
  // A null input makes iconv write any closing shift sequence, which stateful charsets such as
  // ISO-2022-JP need.
  char* o = buf;
  size_t oLeft = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &o, &oLeft);
  out.append(buf, o - buf);
  return out;
}

std::wstring CharsetToWide(const std::string& bytes, const std::string& charset) {
  if (bytes.empty()) return {};
  Iconv cd("UTF-32LE", charset.c_str());
  if (!cd.ok()) return {};
  std::wstring out;
  out.reserve(bytes.size());
  wchar_t buf[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = reinterpret_cast<char*>(buf);
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    out.append(buf, (reinterpret_cast<wchar_t*>(o) - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out.push_back(L'\xFFFD');
      // Skips a single byte, so decoding can pick up again at the very next one; a lone lead byte
      // at the end gives one U+FFFD.
      ++in;
      --inLeft;
    }
  }
  return out;
}

}  // namespace platform
