// A VFS over the system's default one that writes the log of a WAL database in one call per
// commit. SQLite writes each frame of the log in two calls (its 24-byte header, then the page):
// about seventy calls for a small send's two commits, where one call costs more than copying the
// pages. Writes to a log are gathered while each follows on from the last, and written out as
// soon as a commit frame is whole (so before SQLite publishes the commit in the shared index:
// every other connection and process finds the commit in the file), before any other call on
// the log (a read, a sync, a truncation, the close), or at 1 MiB. A crash loses nothing that
// had committed. The database file, the shared memory, locking and syncing are the default
// VFS's, untouched.
#pragma once

namespace quib::database::detail {

// The VFS's name, registered on first use (not as the default); none when it cannot be, and
// connections then open with the default VFS.
const char* wal_write_batching_vfs();

}  // namespace quib::database::detail
