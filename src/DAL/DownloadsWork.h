// The deletion of queue rows and their files: the rows go on the database pool, recorded until
// their files have gone on the disk lane (g_auxPool: one job at a time, so a stick that hangs holds
// no network job).
//
// A row's deletion is recorded in AppConfig, in the transaction that deletes the row, under a key
// of its own (kRowDeletionPrefix and a number): the row's id, folder and relative path, and the
// keys and tokens of its part maps as they were then. The record goes once the deletion has done
// its work; one left by a deletion cut short (the program killed, or ended while the deletion was
// stuck on its disk) is run again at the next start.
#pragma once
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ariac/DownloadFlow.h"

using DownloadFlow::RowDeletion;

// No progress key can be one of these, nor be taken for one: a progress key is a share id, "_"
// and four numbers, so a download's prefix (its id and "_") matches no key without a '_'. Builds
// that know no such key never read it.
inline const std::string kRowDeletionPrefix = "RowDeletion:";

// The value a deletion is recorded with, and back (false for a text that is no such record).
std::wstring RowDeletionText(const RowDeletion& deletion);
bool ParseRowDeletion(const std::string& key, const std::wstring& text, RowDeletion& deletion);
// Every recorded deletion, read on the calling thread.
std::vector<RowDeletion> RecordedRowDeletions();
// The maps (key and token) the recorded deletions took, read on the calling thread. A map saved
// under such a key with that token is the deletion's until it has run: no download takes it up.
std::set<std::pair<std::string, std::string>> MapsTakenByDeletions();

// For each position k (entries beyond the shortest list are ignored): the rows ids[k] leave the
// queue, on the database pool behind the writes queued before, and each row's deletion is recorded
// with its maps as they are then (maps another recorded deletion already took stay that one's),
// in one transaction; then a job on the disk lane deletes the files the maps claim (DeleteRowFiles),
// and each record once its deletion has done its work. `marks[k]` is released once the deletion
// of row k has ended or was dropped (a pool that takes no more work drops it, with a log line; the
// record stays). UI thread.
void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                         const std::vector<std::wstring>& ids, std::vector<std::shared_ptr<void>> marks = {});
// Queues the job that deletes the files of recorded `deletions` on the disk lane; no wait. `marks` as
// above.
void QueueRowDeletions(std::vector<RowDeletion> deletions, std::vector<std::shared_ptr<void>> marks);
// The job: each deletion in turn, then its record when it has done its work, then its mark. Once
// the program is ending (BeginShutdown) it deletes no more files: the records stay for the next start.
void DeleteDownloadFilesWork(const std::vector<RowDeletion>& deletions, std::vector<std::shared_ptr<void>>& marks);
