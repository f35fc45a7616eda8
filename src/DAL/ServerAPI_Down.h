// The link server's download lists: size, CRC-32, part size, request headers and mirrors of a
// netdisk file, filled into a download model. Download thread only.
#pragma once
#include <cstdint>
#include <string>

#include "ariac/DownloadOneModel.h"

namespace ServerAPI_Down {

std::wstring GetApiUrl(const std::wstring& endpoint);
std::wstring GetHeader(const std::wstring& extraLines);

// Asks "getdownfilelist" for the model's file (probing the first mirror with a two-byte range
// when the size or the CRC-32 is missing) and fills the model. "success", the link server's
// message, "网络错误", "指针错误", or "下载列表错误" for a list the engine cannot use (fields of
// the wrong kind, no mirror, a part layout outside the engine's bounds); nothing is filled then.
std::wstring GetDownFileList(DownloadModelPtr model);

// The decimal value after `name` (case-sensitive, colon included) in a header block; 0 when the
// name is missing or its value is not a number in range.
int64_t GetHeaderInt64(const std::string& headerBlock, const std::string& name);

}  // namespace ServerAPI_Down
