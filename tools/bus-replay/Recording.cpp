#include "Recording.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <sqlite3.h>
#include <sys/stat.h>

namespace bus_replay {

namespace {

// A prepared statement that is finalized however the scope ends.
class Query {
public:
    Query(sqlite3* db, const std::string& sql, const std::string& path) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error("'" + path + "' is not a bus-monitor recording: " + sqlite3_errmsg(db));
        }
    }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string text(sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// The WHERE clause of a selection, with its values bound in order by bind().
std::string where(const Selection& sel) {
    std::string w = " WHERE 1";
    const auto in = [&w](const char* column, size_t n) {
        if (n == 0) {
            return;
        }
        w += std::string(" AND ") + column + " IN (";
        for (size_t i = 0; i < n; ++i) {
            w += i == 0 ? "?" : ", ?";
        }
        w += ")";
    };
    in("topic", sel.topics.size());
    in("source", sel.sources.size());
    if (sel.from_ns) {
        w += " AND time_ns >= ?";
    }
    if (sel.to_ns) {
        w += " AND time_ns <= ?";
    }
    return w;
}

void bind(sqlite3_stmt* s, const Selection& sel) {
    int i = 1;
    for (const auto* list : {&sel.topics, &sel.sources}) {
        for (const auto& v : *list) {
            sqlite3_bind_text(s, i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
    }
    if (sel.from_ns) {
        sqlite3_bind_int64(s, i++, *sel.from_ns);
    }
    if (sel.to_ns) {
        sqlite3_bind_int64(s, i++, *sel.to_ns);
    }
}

}  // namespace

namespace {

// What the file is, for the refusal of anything but a regular file.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

}  // namespace

Recording::Recording(const std::string& path) : path_(path) {
    // SQLite's open() of a FIFO blocks until a writer comes, deaf to every signal: a
    // recording is a regular file, and nothing else gets that far.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        const std::string kind = file_kind(st.st_mode);
        throw std::runtime_error("cannot open '" + path + "': it is " +
                                 (kind == "not a regular file" ? kind : kind + ", not a regular file") +
                                 "; a recording is a file that bus-monitor --record wrote");
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open '" + path + "': " + why);
    }
    try {
        Query check(
            db_,
            "SELECT time_ns, topic, source, dest, kind, correlation_id, note, payload FROM messages LIMIT 0",
            path_);
        if (sqlite3_step(check.get()) == SQLITE_ERROR) {
            throw std::runtime_error("cannot read '" + path + "': " + sqlite3_errmsg(db_));
        }
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Recording::~Recording() {
    sqlite3_close(db_);
}

int64_t Recording::start_ns() const {
    Query q(db_, "SELECT MIN(time_ns) FROM messages", path_);
    return sqlite3_step(q.get()) == SQLITE_ROW ? sqlite3_column_int64(q.get(), 0) : 0;
}

Summary Recording::summarize(const Selection& sel) const {
    Summary out;
    {
        Query q(db_, "SELECT COUNT(*), MIN(time_ns), MAX(time_ns) FROM messages" + where(sel), path_);
        bind(q.get(), sel);
        if (sqlite3_step(q.get()) == SQLITE_ROW) {
            out.messages = static_cast<uint64_t>(sqlite3_column_int64(q.get(), 0));
            out.first_ns = sqlite3_column_int64(q.get(), 1);
            out.last_ns = sqlite3_column_int64(q.get(), 2);
        }
    }
    Query q(db_, "SELECT DISTINCT topic FROM messages" + where(sel) + " ORDER BY topic", path_);
    bind(q.get(), sel);
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
        out.topics.push_back(text(q.get(), 0));
    }
    return out;
}

void Recording::for_each(const Selection& sel, const std::function<bool(Row&&)>& take) const {
    Query q(db_,
            "SELECT time_ns, topic, source, dest, kind, correlation_id, note, payload FROM messages" +
                where(sel) + " ORDER BY time_ns, id",
            path_);
    bind(q.get(), sel);
    for (;;) {
        const int rc = sqlite3_step(q.get());
        if (rc == SQLITE_DONE) {
            return;
        }
        if (rc != SQLITE_ROW) {
            throw std::runtime_error("reading '" + path_ + "': " + sqlite3_errmsg(db_));
        }
        sqlite3_stmt* s = q.get();
        Row row;
        row.time_ns = sqlite3_column_int64(s, 0);
        row.topic = text(s, 1);
        row.source = text(s, 2);
        row.dest = text(s, 3);
        row.kind = text(s, 4);
        row.correlation_id = text(s, 5);
        row.note = text(s, 6);
        const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 7));
        row.payload.assign(blob, blob + sqlite3_column_bytes(s, 7));
        if (!take(std::move(row))) {
            return;
        }
    }
}

int64_t parse_time(const std::string& t, int64_t start_ns) {
    const auto bad = [&t](const std::string& why) {
        return std::invalid_argument("'" + t + "' is not a time: " + why);
    };
    if (t.find('T') == std::string::npos) {
        size_t used = 0;
        double seconds = 0;
        try {
            seconds = std::stod(t, &used);
        } catch (const std::exception&) {
            throw bad(
                "give seconds from the first message (2.5) or an ISO 8601 UTC time (2026-12-21T14:02:03Z)");
        }
        if (used != t.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
            throw bad("seconds from the first message must be a number from 0 to 1e9");
        }
        return start_ns + static_cast<int64_t>(std::llround(seconds * 1e9));
    }
    std::tm parts{};
    int consumed = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
        throw bad("an ISO 8601 UTC time is written 2026-12-21T14:02:03.5Z");
    }
    int64_t fraction_ns = 0;
    size_t i = static_cast<size_t>(consumed);
    if (i < t.size() && t[i] == '.') {
        int64_t scale = 100000000;
        ++i;
        const size_t digits_from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            fraction_ns += (t[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == digits_from) {
            throw bad("no digits after the '.'");
        }
    }
    if (i + 1 != t.size() || t[i] != 'Z') {
        throw bad("only UTC times ending in 'Z' are taken");
    }
    const int month = parts.tm_mon;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t seconds = timegm(&parts);
    if (month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60 || seconds < 0) {
        throw bad("no such date or time");
    }
    return static_cast<int64_t>(seconds) * 1000000000 + fraction_ns;
}

}  // namespace bus_replay
