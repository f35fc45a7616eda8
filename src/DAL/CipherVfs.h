// The database page cipher as a layer below SQLite: a VFS over the default unix VFS that
// encrypts the pages of a keyed database file and of its rollback journal with DbCodec.
//
// RegisterCipherVfs makes it the default VFS (sqlite3_open16 takes no VFS name). A file opened
// through it stays plain until CipherVfsSetKey keys the connection, which must happen right
// after the open, before any statement. Keyed files refuse WAL and memory-mapped I/O.
#pragma once
#include <sqlite3.h>

inline constexpr const char* kCipherVfsName = "varnel-cipher";

// Registers the VFS as the default, once per process. True when it is registered.
bool RegisterCipherVfs();

// Keys database "main" of `db`: pages read from the file or the journal are decrypted, pages
// written are encrypted. A length of 0 leaves the file plain. False when the file is not open
// through the cipher VFS.
bool CipherVfsSetKey(sqlite3* db, const void* key, int length);
