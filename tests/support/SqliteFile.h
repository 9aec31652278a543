// SQLite files in tests (recordings): a file of the test's own, and its rows read back.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A path in /tmp that no other test uses; the file, with its -wal and -shm, goes with the
// object.
struct TempDb {
    explicit TempDb(const std::string& name = "recording");
    ~TempDb();
    TempDb(const TempDb&) = delete;
    TempDb& operator=(const TempDb&) = delete;
    std::string path;
};

// The rows that `sql` gives on the file at `path` (opened read-only), columns joined with
// '|', NULL as "NULL"; no rows when the file cannot be opened.
std::vector<std::string> query_rows(const std::string& path, const std::string& sql);

}  // namespace testsupport
