#include "Recording.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <sqlite3.h>
#include <sys/stat.h>

namespace bus_replay {

namespace {

// A prepared statement that is finalized however the scope ends.
class Query {
public:
    // A failed prepare leaves stmt_ null, so nothing leaks although the destructor does not run
    // after this throw. Besides a damaged file, a missing table or column ends up here, hence the
    // wording.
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

// An SQL NULL becomes an empty string. The length is taken from SQLite, after the conversion to
// text, so a value with a zero byte inside is kept whole.
std::string text(sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// The WHERE clause of a selection, with its values bound in order by bind().
std::string where(const Selection& sel) {
    // The always-true 1 lets each condition be appended with AND, and an empty selection matches
    // every row. Two topics and a from_ns give " WHERE 1 AND topic IN (?, ?) AND time_ns >= ?".
    // Values stay out of the SQL text, so quotes in a topic name do no harm.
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

// Parameters count from 1 and must follow the order in where(): topics, sources, from_ns, to_ns.
// With two topics and one source, from_ns is parameter 4. A condition added there needs its value
// bound at the same place here. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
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

// Takes no Selection: seconds given to --between count from the first message of the whole
// recording, whatever topics are chosen. On an empty table MIN yields NULL, which reads as 0.
int64_t Recording::start_ns() const {
    Query q(db_, "SELECT MIN(time_ns) FROM messages", path_);
    return sqlite3_step(q.get()) == SQLITE_ROW ? sqlite3_column_int64(q.get(), 0) : 0;
}

// The aggregate query returns a row even when nothing matches, with a count of 0 and NULL times
// that read as 0; callers should look at messages before using the times.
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

// The id breaks ties between equal receive times, so the order is the same on each pass. A read
// error throws instead of passing for the end of the data, and the statement is finalized even if
// take throws.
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
        // The blob belongs to SQLite and lasts only until the next step, so it is copied. An empty
        // payload comes as a null pointer with length 0, which makes a valid empty range.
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
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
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
        const int64_t offset = static_cast<int64_t>(std::llround(seconds * 1e9));
        // Past the last time a recording can hold there is nothing more to select.
        return start_ns > kMax - offset ? kMax : start_ns + offset;
    }
    // YYYY-MM-DDTHH:MM:SS, each field exactly its digits: sscanf would take signs and spaces.
    const auto digits = [&t](size_t at, size_t n, int& value) {
        value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (i >= t.size() || t[i] < '0' || t[i] > '9') {
                return false;
            }
            value = value * 10 + (t[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (t.size() < 19 || !digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
        !digits(8, 2, day) || t[10] != 'T' || !digits(11, 2, hour) || t[13] != ':' ||
        !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second)) {
        throw bad("an ISO 8601 UTC time is written 2026-12-21T14:02:03.5Z");
    }
    int64_t fraction_ns = 0;
    size_t i = 19;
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
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        throw bad("there is no month " + std::to_string(month));
    }
    if (day < 1 || day > month_days[month - 1]) {
        throw bad(std::string(kMonths[month - 1]) + " " + std::to_string(year) + " has no day " +
                  std::to_string(day));
    }
    if (hour > 23 || minute > 59 || second > 59) {
        // 23:59:60 too: the clock that stamps a recording has no leap seconds.
        throw bad("no such time of day (hours go to 23, minutes and seconds to 59)");
    }
    if (year < 1970) {
        throw bad("before 1970-01-01T00:00:00Z, the first time a recording can hold");
    }
    // Days since 1970-01-01 (the days-from-civil count of the proleptic Gregorian calendar).
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const int64_t days = static_cast<int64_t>(era) * 146097 + day_of_era - 719468;
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // Receive times are nanoseconds in 64 bits: they end on 2262-04-11T23:47:16.854775807Z.
    if (seconds > (kMax - fraction_ns) / 1000000000) {
        throw bad("after 2262-04-11T23:47:16Z, the last time a recording can hold");
    }
    return seconds * 1000000000 + fraction_ns;
}

}  // namespace bus_replay
