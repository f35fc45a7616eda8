/*
 * Lays a file out as parts and gathers each part's arriving bytes into chunks of at most 1 MiB for
 * a sink to write. SetLayout fills the table first; then AllocBuffer begins an attempt, and Append
 * hands a buffer over when it is full or the part is complete. Buffers come from a pool shared by
 * the table's parts, or from the heap when none there is large enough. Stop requests may come from
 * another thread and only set flags.
 */
#include "ariac/DownloadOneModel.h"

#include <algorithm>
#include <cstring>
#include <new>

PartBuffer PartBufferPool::Take(size_t size, size_t& capacity) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    // The first fit is taken, which may be larger than asked, so the true capacity is returned
    // with it.
    if (it->second < size) continue;
    PartBuffer buffer = std::move(it->first);
    capacity = it->second;
    spare_.erase(it);
    return buffer;
  }
  return nullptr;
}

void PartBufferPool::Give(PartBuffer buffer, size_t capacity) {
  if (!buffer) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Beyond 64 spares the buffer is freed with the parameter, after the lock is released.
  if (spare_.size() < kKeep) spare_.emplace_back(std::move(buffer), capacity);
}

bool DownloadPart::TakeBuffer() {
  const int64_t wanted = Length() < kChunkBytes ? Length() : kChunkBytes;
  // The size given to aligned_alloc is kept a multiple of the alignment: a 5000-byte part asks for
  // 8192.
  const size_t size = (static_cast<size_t>(wanted) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
  if (pool) buffer = pool->Take(size, buffer_capacity);
  if (!buffer) {
    buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, size)));
    buffer_capacity = buffer ? size : 0;
  }
  return buffer != nullptr;
}

bool DownloadPart::AllocBuffer() {
  received = 0;
  filled = 0;
  return buffer || TakeBuffer();
}

void DownloadPart::FreeBuffer() {
  if (pool) pool->Give(std::move(buffer), buffer_capacity);
  // Does nothing when the pool was given the buffer; without a pool this frees it to the heap.
  buffer.reset();
  buffer_capacity = 0;
  filled = 0;
}

bool DownloadPart::Append(const char* bytes, size_t count) {
  // Checked before any copying, so a surplus stores none of this call's bytes.
  if (static_cast<uint64_t>(count) > static_cast<uint64_t>(Missing())) return false;
  while (count > 0) {
    if (!buffer && !TakeBuffer()) return false;
    const size_t limit = buffer_capacity < static_cast<size_t>(kChunkBytes) ? buffer_capacity : kChunkBytes;
    const size_t n = std::min(count, limit - static_cast<size_t>(filled));
    std::memcpy(buffer.get() + filled, bytes, n);
    filled += static_cast<int32_t>(n);
    received += static_cast<int32_t>(n);
    bytes += n;
    count -= n;
    if (static_cast<size_t>(filled) < limit && !IsComplete()) continue;
    // File offset of the chunk's first byte: start 4194304, received 2097152 and filled 1048576
    // give 5242880.
    const int64_t offset = start + received - filled;
    if (!sink || !sink->Push(*this, buffer, buffer_capacity, offset, filled)) {
      write_failed = true;
      return false;
    }
    buffer.reset();
    buffer_capacity = 0;
    filled = 0;
    ++writes_pending;
  }
  return true;
}

void PartTable::Stop() {
  // Set before the lock is taken, so a list swapped in after the loop still belongs to a stopped
  // table, though its new parts' own flags are false.
  stop = true;
  std::lock_guard<std::mutex> hold(parts_lock);
  for (auto& part : parts) part->stop = true;
}

DownloadOneModel::DownloadOneModel(const DowningItem& row)
    : share_fsid(row.share_fsid),
      item(row),
      prog(row.share_fsid),
      file(std::make_unique<DownloadFile>(row.share_fsid)),
      parts(std::make_unique<PartTable>(row.share_fsid)) {
  file->stop_flag = &parts->stop;
}

void DownloadOneModel::Stop() { parts->Stop(); }

std::wstring DownloadOneModel::SetLayout(int64_t size, uint32_t crc32, int32_t partMib) {
  if (size <= 0 || partMib < 1 || int64_t{partMib} * 1048576 > kMaxPartBytes) return kBadDownListText;
  const int64_t partBytes = int64_t{partMib} * 1048576;
  // No rounding up by addition: a size near the 64-bit maximum must not wrap.
  const int64_t count = size / partBytes + (size % partBytes != 0 ? 1 : 0);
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
    // The last part takes the remainder: 10485761 bytes in 4 MiB parts make 3 parts, the last from
    // 8388608 to 10485760.
    part->end = i == count ? size - 1 : i * partBytes - 1;
    part->buffer_offset = static_cast<int32_t>(part->start % kBufferOffsetModulus);
    part->file_size = size;
    part->pool = &parts->buffers;
    layout.push_back(std::move(part));
  }
  // The list is built aside and swapped in under the lock, so Stop never walks a half-filled one.
  std::lock_guard<std::mutex> hold(parts->parts_lock);
  parts->parts.swap(layout);
  return L"success";
}
