#include "ariac/DownloadOneModel.h"

#include <cstring>
#include <new>

PartBuffer PartBufferPool::Take(size_t size, size_t& capacity) {
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->second < size) continue;
    PartBuffer buffer = std::move(it->first);
    capacity = it->second;
    spare_.erase(it);
    return buffer;
  }
  return nullptr;
}

void PartBufferPool::Give(PartBuffer buffer, size_t capacity) {
  if (buffer && spare_.size() < kKeep) spare_.emplace_back(std::move(buffer), capacity);
}

bool DownloadPart::AllocBuffer() {
  const size_t stretch = static_cast<size_t>(Length() + kBufferSlack);
  if (!buffer) {
    if (pool) buffer = pool->Take(stretch, buffer_capacity);
    if (!buffer) {
      const size_t rounded = (stretch + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
      buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, rounded)));
      buffer_capacity = buffer ? rounded : 0;
    }
    if (buffer) std::memset(buffer.get(), 0, stretch);
  } else if (received != 0) {
    std::memset(buffer.get(), 0, stretch);
  }
  received = 0;
  return buffer != nullptr;
}

void DownloadPart::FreeBuffer() {
  if (pool) pool->Give(std::move(buffer), buffer_capacity);
  buffer.reset();
  buffer_capacity = 0;
}

void DownloadPart::Append(const char* bytes, size_t count) {
  if (!buffer || count == 0) return;
  const int64_t room = Missing();
  if (room <= 0) return;
  const size_t n = count < static_cast<uint64_t>(room) ? count : static_cast<size_t>(room);
  std::memcpy(buffer.get() + received, bytes, n);
  received += static_cast<int32_t>(n);
}

void PartTable::Stop() {
  stop = true;
  std::lock_guard<std::mutex> hold(parts_lock);
  for (auto& part : parts) part->stop = true;
}

DownloadOneModel::DownloadOneModel(const DowningItem& row)
    : share_fsid(row.share_fsid),
      item(row),
      prog(row.share_fsid),
      file(std::make_unique<DownloadFile>(row.share_fsid)),
      parts(std::make_unique<PartTable>(row.share_fsid)) {}

void DownloadOneModel::Stop() { parts->Stop(); }

std::wstring DownloadOneModel::SetLayout(int64_t size, uint32_t crc32, int32_t partMib) {
  if (size <= 0 || partMib < 1 || int64_t{partMib} * 1048576 > kMaxPartBytes) return kBadDownListText;
  const int64_t partBytes = int64_t{partMib} * 1048576;
  const int64_t count = (size + partBytes - 1) / partBytes;
  if (count > kMaxParts) return kBadDownListText;

  file->size = size;
  file->crc32 = crc32;
  file->part_mib = partMib;
  file->part_count = static_cast<int32_t>(count);
  parts->part_mib = partMib;
  std::vector<std::unique_ptr<DownloadPart>> layout;
  layout.reserve(static_cast<size_t>(count));
  for (int64_t i = 1; i <= count; ++i) {
    auto part = std::make_unique<DownloadPart>();
    part->index = static_cast<int32_t>(i);
    part->start = (i - 1) * partBytes;
    part->end = i == count ? size - 1 : i * partBytes - 1;
    part->buffer_offset = static_cast<int32_t>(part->start % kBufferOffsetModulus);
    part->pool = &parts->buffers;
    layout.push_back(std::move(part));
  }
  std::lock_guard<std::mutex> hold(parts->parts_lock);
  parts->parts.swap(layout);
  return L"success";
}
