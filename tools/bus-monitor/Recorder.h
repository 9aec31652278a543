// Records messages into an SQLite database, one row per message, from a writer thread
// of its own: the handler that hands a message over never waits for the disk. Rows are
// written in one transaction per batch (what arrived within 20 ms of the batch's first row,
// at most 8,192 rows, or more when the last batch took longer), in WAL mode, so the file is
// valid whenever the process dies.
//
//   meta(key TEXT PRIMARY KEY, value TEXT)
//     version, domain, scope, start_time, command_line; at the end end_time, messages,
//     not_recorded
//   messages(id INTEGER PRIMARY KEY, time_ns INTEGER, topic TEXT, source TEXT, dest TEXT,
//            kind TEXT, correlation_id TEXT, note TEXT, payload BLOB, writer_guid TEXT,
//            participant TEXT, sequence INTEGER, source_time_ns INTEGER)
//     time_ns: receive time, ns since the epoch (UTC)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Received.h"

struct sqlite3;

namespace bus_monitor {

class Recorder {
public:
    using Meta = std::vector<std::pair<std::string, std::string>>;
    using Notice = std::function<void(const std::string& text)>;

    // Creates `path` (nothing of that name may exist yet, a link included, nor its -wal,
    // -shm or -journal) with the tables and `meta`. Throws std::runtime_error naming the
    // file and the reason. Rows wait in memory up to
    // `queue_bytes`; beyond that they are not recorded, and `notice` says how many.
    Recorder(const std::string& path, const Meta& meta, Notice notice,
             size_t queue_bytes = 256 * 1024 * 1024);
    ~Recorder();  // close()
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Any thread; never waits for the disk. Returns false when the row was not kept.
    bool add(Received&& message);

    // Writes every queued row and the closing metadata, then closes the file. Throws
    // std::runtime_error when writing failed at any point and no `notice` has said so.
    void close();

    // Why recording stopped early ("the disk is full"); "" while it goes on.
    std::string failure() const;

    uint64_t recorded() const;
    uint64_t not_recorded() const;

private:
    void run();
    void write_batch(std::deque<Received>& rows);
    void exec(const std::string& sql);
    void tell_unrecorded(uint64_t count);  // through notice_, when there are any
    [[noreturn]] void fail(const std::string& what, int rc);

    std::string path_;
    Notice notice_;
    size_t queue_limit_;
    sqlite3* db_ = nullptr;
    struct Statement;
    std::unique_ptr<Statement> insert_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> queue_;
    size_t queued_bytes_ = 0;
    bool closing_ = false;
    uint64_t recorded_ = 0;
    uint64_t not_recorded_ = 0;
    uint64_t unreported_ = 0;  // not recorded since the last notice
    std::string error_;        // the first write failure
    std::string reason_;       // its reason alone
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace bus_monitor
