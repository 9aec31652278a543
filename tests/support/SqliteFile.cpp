/*
 * Gives a test a database path of its own and reads query results back as plain text rows for
 * comparison.
 */
#include "SqliteFile.h"

#include <unistd.h>

#include <sqlite3.h>

#include "TestSupport.h"

namespace testsupport {

// Clears a file that an earlier process with the same pid may have left.
TempDb::TempDb(const std::string& name) : path("/tmp/" + unique_name(name) + ".db") {
    ::unlink(path.c_str());
}

TempDb::~TempDb() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::unlink((path + suffix).c_str());
    }
}

std::vector<std::string> query_rows(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int n, char** values, char**) {
                std::string row;
                for (int i = 0; i < n; ++i) {
                    // The columns 1, NULL and x become "1|NULL|x".
                    row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                }
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &rows, nullptr);
    }
    // Needed after a failed open too, which usually still yields a handle; closing null does
    // nothing.
    sqlite3_close(db);
    return rows;
}

}  // namespace testsupport
