// The download list of a cloud queue item: the download thread's side of the Tovi client.
#include <optional>

#include "DAL/DBHelper.h"
#include "DAL/ServerAPI_Tovi.h"
#include "DAL/ToviProtocol.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadOneModel.h"

std::wstring ServerAPI_Tovi::GetDownFileList(std::shared_ptr<DownloadOneModel> model) {
  if (!StampOk(model)) return L"指针错误";
  // The account is taken from the queue item's id, and the token is then looked up in the database
  // by that account.
  std::optional<int32_t> userid = tovi::UserIdOfItem(model->share_fsid);
  if (!userid) return L"获取下载链接失败请重试";
  std::wstring token = DBHelper::Instance().GetToviUserToken(*userid);
  std::wstring address = GetDownloadAddress(token, L"/" + model->item.path);
  if (address == L"404") return L"文件已经被删除";
  // An empty token also ends here, because GetDownloadAddress answers it with "error" without
  // sending a request.
  if (address.empty() || address == L"error") return L"获取下载链接失败请重试";
  // Must succeed before the header and the single mirror are written to `parts`.
  std::wstring layout = model->SetLayout(model->item.size, 0, kToviPartMib);
  if (layout != L"success") return layout;
  model->parts->header = Utf8ToWide(tovi::kUserAgentLine);
  model->parts->links.push_back(std::make_unique<MirrorLink>(address));
  return L"success";
}
