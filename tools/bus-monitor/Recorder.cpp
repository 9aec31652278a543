#include "Recorder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "Format.h"
#include "LineQueue.h"

namespace bus_monitor {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE messages(id INTEGER PRIMARY KEY, time_ns INTEGER NOT NULL, topic TEXT NOT NULL,"
    " source TEXT NOT NULL, dest TEXT NOT NULL, kind TEXT NOT NULL, correlation_id TEXT NOT NULL,"
    " note TEXT NOT NULL, payload BLOB NOT NULL, writer_guid TEXT NOT NULL, participant TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, source_time_ns INTEGER NOT NULL);";

// A batch is what arrives within kBatchWait of its first row, or kBatchRows rows, whichever
// comes first: one transaction and one wake-up of the writer thread per batch, not per
// message, whose commits would cost more than all the rest of the monitor's work at full
// load (docs/decisions/recording-at-full-load.md).
constexpr auto kBatchWait = std::chrono::milliseconds(20);
constexpr size_t kBatchRows = 8192;

int64_t ns_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

size_t row_bytes(const Received& m) {
    return sizeof(Received) + m.payload.size() + m.topic.size() + m.source.size() + m.dest.size() +
           m.kind.size() + m.correlation_id.size() + m.note.size() + m.info.writer_guid.size() +
           m.info.writer_participant.size();
}

// A new, empty file at `path`, made here rather than by SQLite, which follows a link at
// `path` (a dangling one too) and creates its target. Anything of that name, or of the
// side files' names (a leftover -wal would be read into the new recording), is refused.
// Returns the path SQLite opens: the folder resolved, so that its NOFOLLOW check (which
// refuses a link anywhere in the path) holds only for what is made here.
std::string create_file(const std::string& path) {
    const auto refuse = [&path](const std::string& why) {
        return std::runtime_error("recording '" + path + "': " + why);
    };
    struct stat st {};
    for (const char* side : {"", "-journal", "-wal", "-shm"}) {
        const std::string name = path + side;
        if (::lstat(name.c_str(), &st) == 0) {
            throw refuse(*side == '\0'
                             ? (S_ISLNK(st.st_mode) ? "a link of that name exists; give a new name"
                                                    : "the file exists already; give a new name")
                             : "'" + name +
                                   "' exists already (left from another recording?); give a new name");
        }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw refuse(std::string("cannot create the file: ") +
                     (errno == ENOSPC ? "the disk is full" : std::strerror(errno)));
    }
    ::close(fd);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        const int e = errno;
        ::unlink(path.c_str());
        throw refuse(std::string("cannot create the file: ") + std::strerror(e));
    }
    const std::string file =
        std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::free(resolved);
    return file;
}

// SQLite's "database or disk is full" reads as if either could be.
std::string sqlite_reason(sqlite3* db, int rc) {
    return (rc & 0xff) == SQLITE_FULL ? "the disk is full" : sqlite3_errmsg(db);
}

// A failure of SQLite: the whole message, and the reason alone for the closing line.
class RecordingError : public std::runtime_error {
public:
    RecordingError(const std::string& path, const std::string& what, const std::string& why)
        : std::runtime_error("recording '" + path + "': " + (what.empty() ? "" : what + ": ") + why),
          reason(why) {}
    std::string reason;
};

}  // namespace

// Owns one prepared statement. It has to be gone before sqlite3_close, which refuses to close a
// connection with unfinalized statements; that is why insert_ is reset first wherever the database
// is closed. Finalizing a null pointer does nothing.
struct Recorder::Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void Recorder::fail(const std::string& what, int rc) {
    throw std::runtime_error("recording '" + path_ + "': " + what + ": " +
                             (db_ ? sqlite_reason(db_, rc) : "cannot open the database"));
}

void Recorder::exec(const std::string& sql) {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        const std::string why = (rc & 0xff) == SQLITE_FULL ? "the disk is full"
                                : message                  ? message
                                                           : "failed";
        sqlite3_free(message);
        throw RecordingError(path_, "", why);
    }
}

Recorder::Recorder(const std::string& path, const Meta& meta, Notice notice, size_t queue_bytes)
    : path_(path), notice_(std::move(notice)), queue_limit_(queue_bytes) {
    const std::string file = create_file(path);
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        ::unlink(file.c_str());  // the empty file made above
        throw std::runtime_error("recording '" + path + "': cannot open the file: " + why);
    }
    try {
        // WAL: a reader (sqlite3 on the file while recording) never blocks the writer, and a
        // crash loses at most the batch being written. NORMAL syncs at checkpoints only,
        // which WAL keeps consistent.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        exec(kSchema);
        sqlite3_stmt* meta_stmt = nullptr;
        if (const int rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", -1,
                                              &meta_stmt, nullptr);
            rc != SQLITE_OK) {
            fail("preparing the metadata", rc);
        }
        Statement meta_insert{meta_stmt};
        for (const auto& [key, value] : meta) {
            sqlite3_reset(meta_stmt);
            sqlite3_bind_text(meta_stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(meta_stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            if (const int rc = sqlite3_step(meta_stmt); rc != SQLITE_DONE) {
                fail("writing the metadata", rc);
            }
        }
        insert_ = std::make_unique<Statement>();
        if (const int rc = sqlite3_prepare_v2(
                db_,
                "INSERT INTO messages(time_ns, topic, source, dest, kind, correlation_id, note,"
                " payload, writer_guid, participant, sequence, source_time_ns)"
                " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                -1, &insert_->stmt, nullptr);
            rc != SQLITE_OK) {
            fail("preparing the insert", rc);
        }
    } catch (...) {
        insert_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
    // An exception leaving a destructor would end the process, so a failure goes to the notice
    // instead. A caller that must know about it calls close itself.
    try {
        close();
    } catch (const std::exception& e) {
        if (notice_) {
            notice_(e.what());
        }
    }
}

bool Recorder::add(Received&& message) {
    const size_t bytes = row_bytes(message);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a limit of 1,000 bytes and 900 queued, a row of 100 still fits and one of 101 is
        // refused. Refused rows are counted twice over: for the final figure, and for the next
        // notice.
        if (closing_ || !error_.empty() || queued_bytes_ + bytes > queue_limit_) {
            ++not_recorded_;
            ++unreported_;
            return false;
        }
        queued_bytes_ += bytes;
        queue_.push_back(std::move(message));
        // The writer thread waits for the first row, then for a full batch or its time.
        wake = queue_.size() == 1 || queue_.size() == kBatchRows;
    }
    if (wake) {
        changed_.notify_one();
    }
    return true;
}

void Recorder::write_batch(std::deque<Received>& rows) {
    sqlite3_stmt* s = insert_->stmt;
    exec("BEGIN");
    for (const auto& m : rows) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, ns_since_epoch(m.wall));
        sqlite3_bind_text(s, 2, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 3, m.source.data(), static_cast<int>(m.source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 4, m.dest.data(), static_cast<int>(m.dest.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 5, m.kind.data(), static_cast<int>(m.kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 6, m.correlation_id.data(), static_cast<int>(m.correlation_id.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(s, 7, m.note.data(), static_cast<int>(m.note.size()), SQLITE_STATIC);
        // An empty payload is a zero-length BLOB, not NULL.
        sqlite3_bind_blob64(s, 8, m.payload.empty() ? "" : static_cast<const void*>(m.payload.data()),
                            m.payload.size(), SQLITE_STATIC);
        sqlite3_bind_text(s, 9, m.info.writer_guid.data(), static_cast<int>(m.info.writer_guid.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(s, 10, m.info.writer_participant.data(),
                          static_cast<int>(m.info.writer_participant.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 11, static_cast<sqlite3_int64>(m.info.sequence));
        sqlite3_bind_int64(s, 12, m.info.source_timestamp_ns);
        if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
            const std::string why = sqlite_reason(db_, rc);
            sqlite3_reset(s);
            // SQLite may have rolled the transaction back itself (it does on a full disk);
            // a ROLLBACK then would fail and hide the cause.
            if (!sqlite3_get_autocommit(db_)) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw RecordingError(path_, (rc & 0xff) == SQLITE_FULL ? "" : "writing a message", why);
        }
    }
    sqlite3_reset(s);
    exec("COMMIT");
}

void Recorder::tell_unrecorded(uint64_t count) {
    // Once the recording has stopped, the closing line counts what came after; the disk
    // was not slow.
    if (count > 0 && notice_ && failure().empty()) {
        notice_("… " + tools::thousands(count) + (count == 1 ? " message" : " messages") +
                " not recorded: the disk is too slow");
    }
}

void Recorder::run() {
    for (;;) {
        std::deque<Received> rows;
        uint64_t unreported = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            changed_.wait_for(lock, kBatchWait, [this] { return closing_ || queue_.size() >= kBatchRows; });
            if (queue_.empty()) {
                return;  // closing, and everything is written
            }
            rows.swap(queue_);
            queued_bytes_ = 0;
            unreported = unreported_;
            unreported_ = 0;
        }
        tell_unrecorded(unreported);
        try {
            write_batch(rows);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = e.what();
            const auto* recording = dynamic_cast<const RecordingError*>(&e);
            reason_ = recording ? recording->reason : e.what();
            not_recorded_ += rows.size() + queue_.size();
            queue_.clear();
            queued_bytes_ = 0;
            changed_.notify_all();
            if (notice_) {
                notice_(error_ + "; recording stopped after " + tools::thousands(recorded_) +
                        (recorded_ == 1 ? " message" : " messages"));
            }
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_ += rows.size();
    }
}

void Recorder::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::string error;
    uint64_t unreported = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
        unreported = unreported_;
        unreported_ = 0;
    }
    tell_unrecorded(unreported);
    // A write failure was told when it happened (failure() keeps it); what is thrown here
    // is only what fails while closing.
    const bool told = !error.empty() && notice_;
    try {
        if (error.empty()) {
            exec("BEGIN");
            exec("INSERT OR REPLACE INTO meta(key, value) VALUES('end_time', '" +
                 tools::iso_time(std::chrono::system_clock::now()) + "'), ('messages', '" +
                 std::to_string(recorded()) + "'), ('not_recorded', '" + std::to_string(not_recorded()) +
                 "')");
            exec("COMMIT");
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    insert_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    if (!error.empty() && !told) {
        throw std::runtime_error(error);
    }
}

std::string Recorder::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

uint64_t Recorder::recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

uint64_t Recorder::not_recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return not_recorded_;
}

}  // namespace bus_monitor
