/*
 * Talks to a MySQL server through the MariaDB client library and turns its text results into
 * Values. applyMySQLParams fills the connect parameters; Connect makes library options of them and
 * keeps them for decoding cells later. Query returns rows that are streamed with Next and then
 * Scan, while Prepare returns a statement to execute. An open result set or statement holds the
 * connection's busy_ flag, and Ping, Query and Prepare refuse until it is closed. Both reach back
 * into their connection when they close, so it must outlive them. A cancel token interrupts a
 * blocked call through a watcher, and the failure is then reported as the token's.
 */
#include "data_bridge/mysql_client.h"

#include "base/cancel_watcher.h"

#include <mysql.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include "base/go_duration.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

using std::chrono::milliseconds;

// Without a deadline and without a "timeout" parameter, the connect still ends: a server
// that accepts and never greets would otherwise hold the caller for good, and no watcher
// acts during the connect.
constexpr milliseconds kDefaultConnectTimeout{30'000};

MYSQL* my(void* p) { return static_cast<MYSQL*>(p); }

Error unsupportedParam(std::string_view key) { return Error("不支持的 MySQL 连接参数: " + std::string(key)); }

Error badParamValue(std::string_view key, std::string_view value) {
  return Error(fmt::format("MySQL 连接参数 {} 的值无效: {}", key, quote(value)));
}

// strconv.ParseBool's words.
std::optional<bool> parseBoolWord(std::string_view v) {
  // Only these exact spellings count: "True" passes, "tRUE" gives nullopt, which the callers turn
  // into a bad-value error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Seconds for the library's time-outs: whole seconds rounded up, at least one.
unsigned int timeoutSeconds(milliseconds ms) {
  // 1000 ms gives 1999 / 1000 = 1 and 1001 ms gives 2000 / 1000 = 2. With no time left the
  // quotient is 0 or less, and the clamp makes it 1.
  const int64_t s = (ms.count() + 999) / 1000;
  return static_cast<unsigned int>(std::clamp<int64_t>(s, 1, INT_MAX));
}

// The shorter of a parameter and the token's time left, either missing.
std::optional<milliseconds> shorter(std::optional<milliseconds> a, std::optional<milliseconds> b) {
  // With both missing the result is nullopt, which leaves the caller to pick a default or set no
  // limit.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A server failure as "Error <n> (<state>): <text>", a client failure as the library says it.
Error mysqlError(MYSQL* m) {
  const unsigned int n = mysql_errno(m);
  const char* text = mysql_error(m);
  // Number 1045 with state 28000 reads "Error 1045 (28000): ..."; 0 and numbers from 2000 up pass
  // the library's text on alone.
  if (n > 0 && n < 2000) return Error(fmt::format("Error {} ({}): {}", n, mysql_sqlstate(m), text));
  return Error(text != nullptr && *text != '\0' ? std::string(text) : "MySQL 连接失败");
}

// A failure while the caller's token has ended is the token's failure, the library's
// text kept as its cause.
Error callError(MYSQL* m, const CancelToken& ctx) {
  // The text is copied out of the handle here, so callers must build the error before they close
  // the connection.
  Error err = mysqlError(m);
  if (ctx.Done()) return Error(ctx.Err().message()).WithCause(std::move(err));
  return err;
}

// A collation of the client library's own table, by its name; null when it has none.
const MARIADB_CHARSET_INFO* findCollation(std::string_view name) {
  // Tries the collation numbers 1 to 2047 and ignores case, so "UTF8MB4_BIN" finds utf8mb4_bin.
  // The result belongs to the library and must not be freed.
  if (name.empty() || name.size() > 64) return nullptr;
  for (unsigned int nr = 1; nr < 2048; ++nr) {
    const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(nr);
    if (cs != nullptr && cs->name != nullptr && EqualFold(cs->name, name)) return cs;
  }
  return nullptr;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as a time; nullopt for text of another form; a zero
// date sets *zero.
std::optional<TimeValue> parseServerTime(std::string_view s, bool local, bool* zero) {
  // Reads exactly n digits at pos. It checks the bounds itself and writes *out only on success.
  auto num = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test stands before s[4] and s[7] are read: "2024" passes the four digits but has
  // nothing behind them.
  if (!num(0, 4, &y) || s.size() < 10 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  // A date of just ten characters leaves the time at midnight.
  if (s.size() > 10) {
    if (s[10] != ' ' || !num(11, 2, &h) || s.size() < 19 || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
        !num(17, 2, &se)) {
      return std::nullopt;
    }
    size_t p = 19;
    if (p < s.size()) {
      if (s[p] != '.') return std::nullopt;
      // The first digit after the point is worth 100,000,000 ns, so ".25" gives 200,000,000 +
      // 50,000,000. After nine digits the scale is 0: further digits are still checked but add
      // nothing.
      int64_t scale = 100'000'000;
      for (++p; p < s.size(); ++p) {
        if (s[p] < '0' || s[p] > '9') return std::nullopt;
        nanos += (s[p] - '0') * scale;
        scale /= 10;
      }
    }
  }
  // Has to come before the calendar check, which would reject month 0 and lose the difference
  // between a zero date and malformed text.
  if (y == 0 && mo == 0 && d == 0) {
    *zero = true;
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const auto wall = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours(h) +
                    std::chrono::minutes(mi) + std::chrono::seconds(se);
  int offset = 0;
  if (local) {
    // The offset is looked up by reading the wall time as if it were UTC. With a zone two hours
    // ahead, 12:00 yields an offset of 7200 seconds, and subtracting it below gives 10:00 UTC.
    const std::time_t guess = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
    std::tm tm{};
    localtime_r(&guess, &tm);
    offset = static_cast<int>(tm.tm_gmtoff);
  }
  const auto since = wall - std::chrono::seconds(offset) + std::chrono::nanoseconds(nanos);
  return TimeValue{SystemTime{std::chrono::duration_cast<SystemTime::duration>(since)}, offset};
}

// The protocol shares type codes between binary and text columns; character set 63 marks the
// binary ones. Hence BLOB and TEXT, or BINARY and CHAR, are told apart by the field's character
// set.
std::string mysqlClientTypeName(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == 63;
  const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  auto integer = [&](const char* name) { return std::string(isUnsigned ? "UNSIGNED " : "") + name; };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return integer("TINYINT");
    case MYSQL_TYPE_SHORT: return integer("SMALLINT");
    case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG: return integer("INT");
    case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET columns with the plain string type and a flag, so the flags
      // are tested before CHAR or BINARY is chosen.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    default: return "";
  }
}

// Converts one non-null cell from the text the server sent. Text that does not parse as its
// column's type is kept as text instead of failing the row.
Value fieldValue(const MYSQL_FIELD& f, const char* data, unsigned long len, const MySQLConnectParams& params) {
  const std::string_view text(data, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      if (f.flags & UNSIGNED_FLAG) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
        if (ec == std::errc() && p == text.data() + text.size()) {
          // An int64 holds values up to 9223372036854775807. A larger unsigned one, such as
          // 18446744073709551615, stays text so that no digit is lost.
          if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
          return Value(std::string(text));
        }
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
      }
      return Value(std::string(text));
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      // strtod needs a terminated string, which the view does not promise. The end pointer must
      // reach the end of the copy, otherwise the text itself is returned.
      const std::string s(text);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return Value(d);
      return Value(s);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      // Without parseTime the date stays as the server wrote it. With it, "0000-00-00" becomes
      // null, and a date the calendar lacks, such as "2024-02-30", stays text.
      if (!params.parseTime) return Value(std::string(text));
      bool zero = false;
      if (auto t = parseServerTime(text, params.localTime, &zero)) return Value(*t);
      if (zero) return Value();
      return Value(std::string(text));
    }
    case MYSQL_TYPE_BIT: return Value(Bytes{std::string(text)});
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_GEOMETRY:
      if (f.charsetnr == 63) return Value(Bytes{std::string(text)});
      return Value(std::string(text));
    // DECIMAL arrives here and stays text, so "0.10" keeps its exact digits; TIME and JSON columns
    // do the same.
    default: return Value(std::string(text));
  }
}

}  // namespace

// Ends the watched call with mariadb_cancel once the token ends. Lives for one call (a
// ping, or a query with its rows) and is joined before the call returns, so it never acts
// on a closed connection.
class MySQLCallWatcher {
 public:
  MySQLCallWatcher(MYSQL* m, const CancelToken& ctx) : watcher_(ctx, [m] { mariadb_cancel(m); }) {}
  bool fired() const { return watcher_.fired(); }

 private:
  CancelWatcher watcher_;
};

// Applies the pairs from left to right, so a repeated key takes its last value. The first bad pair
// ends the work with the earlier ones already written to params, so a caller should not use params
// after a failure.
Status applyMySQLParams(std::string_view text, bool tlsGiven, MySQLConnectParams& params) {
  for (const std::string& pair : Split(text, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=" the whole pair is the key and the value is empty, so a bare "parseTime" is
    // refused as a bad value. Only the value is unescaped; the key must match as written.
    const std::string key = pair.substr(0, eq);
    auto decoded = net::QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!decoded) return Fail(badParamValue(key, pair.substr(eq + 1)));
    const std::string& value = *decoded;
    if (key == "charset") {
      // The order of the list matters, because Connect tries the character sets in turn. A list of
      // nothing but blanks and commas is refused.
      params.charsets.clear();
      for (const std::string& cs : Split(value, ",")) {
        if (!TrimSpace(cs).empty()) params.charsets.push_back(TrimSpace(cs));
      }
      if (params.charsets.empty()) return Fail(badParamValue(key, value));
    } else if (key == "collation") {
      const MARIADB_CHARSET_INFO* cs = findCollation(value);
      if (cs == nullptr) return Fail(badParamValue(key, value));
      // Stores the library's own spelling and not the caller's.
      params.collation = cs->name;
    } else if (key == "parseTime") {
      auto b = parseBoolWord(value);
      if (!b) return Fail(badParamValue(key, value));
      params.parseTime = *b;
    } else if (key == "loc") {
      if (value == "UTC") {
        params.localTime = false;
      } else if (value == "Local") {
        params.localTime = true;
      } else {
        return Fail(badParamValue(key, value));
      }
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = ParseGoDuration(value);
      if (!d || d->count() <= 0) return Fail(badParamValue(key, value));
      // Rounds up, so a positive duration under a millisecond becomes 1 ms and not 0.
      const auto ms = std::chrono::ceil<milliseconds>(*d);
      (key == "timeout" ? params.timeout : key == "readTimeout" ? params.readTimeout : params.writeTimeout) = ms;
    } else if (key == "tls") {
      // The source's own TLS mode, when set, is the one choice; a second one here is refused.
      if (tlsGiven) return Fail(unsupportedParam(key));
      if (value == "true" || value == "skip-verify") {
        params.tls = MySQLTLSMode::kRequired;
      } else if (value == "false") {
        params.tls = MySQLTLSMode::kDisabled;
      } else if (value == "preferred") {
        params.tls = MySQLTLSMode::kPreferred;
      } else {
        return Fail(badParamValue(key, value));
      }
    } else if (key == "allowNativePasswords") {
      // Accepted for its form only: the value must be a boolean word, but nothing is stored.
      if (!parseBoolWord(value)) return Fail(badParamValue(key, value));
    } else {
      return Fail(unsupportedParam(key));
    }
  }
  return Ok();
}

// ---- MySQLConnection ----

Result<std::unique_ptr<MySQLConnection>> MySQLConnection::Connect(const MySQLConnectParams& params,
                                                                  const CancelToken& ctx) {
  // mysql_library_init must not run in several threads at once, and mysql_init would otherwise
  // trigger it by itself; the once flag settles it before the first handle is made.
  static std::once_flag libraryOnce;
  std::call_once(libraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
  if (ctx.Done()) return Fail(ctx.Err());
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("MySQL 客户端初始化失败");
  unsigned int zero = 0;
  my_bool off = 0;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // With this off, a server cannot ask the client to send it a local file.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  // A silent reconnect would start a new session and lose the character set and collation set
  // below.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  // Forces TCP, since the library would otherwise take the host "localhost" to mean the Unix
  // socket.
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  const auto left = ctx.Remaining();
  // A 10 s parameter with 3 s left on the token gives 3 s; with neither, the default applies.
  const auto connectLimit = shorter(params.timeout, left).value_or(kDefaultConnectTimeout);
  unsigned int seconds = timeoutSeconds(connectLimit);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  // Read and write limits are set only when a parameter or a deadline gives one. They are fixed
  // here for the connection's life, from the time left at this moment.
  if (auto read = shorter(params.readTimeout, left)) {
    seconds = timeoutSeconds(*read);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
  }
  if (auto write = shorter(params.writeTimeout, left)) {
    seconds = timeoutSeconds(*write);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  if (params.tls != MySQLTLSMode::kDisabled) {
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  }
  if (mysql_real_connect(m, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                         params.database.empty() ? nullptr : params.database.c_str(),
                         static_cast<unsigned int>(params.port), nullptr, 0) == nullptr) {
    Error err = callError(m, ctx);
    mysql_close(m);
    return Fail(std::move(err));
  }
  // From here on conn owns the handle, so later failures close it through conn and not with
  // mysql_close.
  std::unique_ptr<MySQLConnection> conn(new MySQLConnection(m, params));
  // Whether the session is encrypted is known only after the connect, by its cipher. kRequired
  // drops a connection without one, while kPreferred carries on.
  if (params.tls == MySQLTLSMode::kRequired && conn->SslCipher().empty()) {
    conn->Close();
    return Fail(kMySQLNoTLS);
  }
  if (!params.charsets.empty() || !params.collation.empty()) {
    MySQLCallWatcher watcher(m, ctx);
    // Without a charset list there is nothing to try, so a collation given alone skips the loop
    // and its failure branch.
    bool set = params.charsets.empty();
    for (const std::string& cs : params.charsets) {
      // The first set that is accepted wins: with "utf8mb4,latin1", latin1 is tried only if
      // utf8mb4 fails.
      if (mysql_set_character_set(m, cs.c_str()) == 0) {
        set = true;
        break;
      }
      if (ctx.Done()) break;
    }
    if (!set) {
      Error err = callError(m, ctx);
      conn->Close();
      return Fail(std::move(err));
    }
    if (!params.collation.empty()) {
      // Both names come from the client library's own table, never from the parameters.
      const MARIADB_CHARSET_INFO* cs = findCollation(params.collation);
      if (cs == nullptr) {
        conn->Close();
        return Fail("MySQL 连接参数 collation 的值无效: " + quote(params.collation));
      }
      // Runs after the charset step and names the collation's own character set, so on the server
      // it replaces a different one chosen above.
      const std::string sql = fmt::format("SET NAMES {} COLLATE {}", cs->csname, cs->name);
      if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        Error err = callError(m, ctx);
        conn->Close();
        return Fail(std::move(err));
      }
    }
  }
  return conn;
}

MySQLConnection::~MySQLConnection() { Close(); }

// May be called repeatedly. The cleared handle is what makes later calls report a closed database.
void MySQLConnection::Close() {
  if (mysql_ == nullptr) return;
  mysql_close(my(mysql_));
  mysql_ = nullptr;
}

std::string MySQLConnection::SslCipher() const {
  if (mysql_ == nullptr) return "";
  const char* c = mysql_get_ssl_cipher(my(mysql_));
  return c != nullptr ? c : "";
}

Error MySQLConnection::lastError(const CancelToken& ctx) const { return callError(my(mysql_), ctx); }

Status MySQLConnection::Ping(const CancelToken& ctx) {
  if (mysql_ == nullptr) return Fail("sql: database is closed");
  // The protocol carries one exchange at a time, so a command sent while rows are unread would be
  // out of order.
  if (busy_) return Fail("MySQL 连接正在读取另一个查询的结果");
  if (ctx.Done()) return Fail(ctx.Err());
  MySQLCallWatcher watcher(my(mysql_), ctx);
  if (mysql_ping(my(mysql_)) != 0) return Fail(lastError(ctx));
  return Ok();
}

Result<std::unique_ptr<MySQLRows>> MySQLConnection::Query(std::string_view sql, const CancelToken& ctx) {
  if (mysql_ == nullptr) return Fail("sql: database is closed");
  if (busy_) return Fail("MySQL 连接正在读取另一个查询的结果");
  if (ctx.Done()) return Fail(ctx.Err());
  // Created before the query is sent and then handed to the rows, so one watcher covers both the
  // wait for the server and the fetching.
  auto watcher = std::make_unique<MySQLCallWatcher>(my(mysql_), ctx);
  if (mysql_real_query(my(mysql_), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return Fail(lastError(ctx));
  }
  // mysql_use_result streams rows from the server instead of buffering them all, which is why the
  // connection stays busy until the result is closed.
  MYSQL_RES* res = mysql_use_result(my(mysql_));
  // A null result is normal for statements such as INSERT. A field count other than 0 means that
  // columns were expected, so the null is then a failure.
  if (res == nullptr && mysql_field_count(my(mysql_)) != 0) return Fail(lastError(ctx));
  std::unique_ptr<MySQLRows> rows(new MySQLRows(this, res, ctx));
  rows->watcher_ = std::move(watcher);
  if (res == nullptr) {
    // busy_ stays clear in this case, because MySQLRows::Close returns early without a result and
    // would not release it.
    rows->done_ = true;
  } else {
    busy_ = true;
  }
  return rows;
}

// Meant for statements without a result set. One that returns rows leaves them unread, and closing
// them cuts the connection.
Status MySQLConnection::Exec(std::string_view sql, const CancelToken& ctx) {
  auto rows = Query(sql, ctx);
  if (!rows) return Fail(rows.error());
  return (*rows)->Close();
}

Result<std::unique_ptr<MySQLStatement>> MySQLConnection::Prepare(std::string_view sql, const CancelToken& ctx) {
  if (mysql_ == nullptr) return Fail("sql: database is closed");
  if (busy_) return Fail("MySQL 连接正在读取另一个查询的结果");
  if (ctx.Done()) return Fail(ctx.Err());
  auto watcher = std::make_unique<MySQLCallWatcher>(my(mysql_), ctx);
  MYSQL_STMT* stmt = mysql_stmt_init(my(mysql_));
  if (stmt == nullptr) return Fail(lastError(ctx));
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    // The error text lives in the statement, so it is copied before mysql_stmt_close frees it.
    Error err(mysql_stmt_error(stmt));
    if (ctx.Done()) err = Error(ctx.Err().message()).WithCause(std::move(err));
    mysql_stmt_close(stmt);
    return Fail(std::move(err));
  }
  std::unique_ptr<MySQLStatement> out(new MySQLStatement(this, stmt, ctx));
  out->watcher_ = std::move(watcher);
  // Taken only on success, so a failed prepare leaves the connection free for the next call.
  busy_ = true;
  return out;
}

// ---- MySQLStatement ----

MySQLStatement::MySQLStatement(MySQLConnection* conn, void* stmt, const CancelToken& ctx)
    : conn_(conn), stmt_(stmt), ctx_(ctx) {}

MySQLStatement::~MySQLStatement() { Close(); }

// The watcher is dropped after mysql_stmt_close, so it still covers that exchange with the server.
// Only then is the connection free again; a second call does nothing.
void MySQLStatement::Close() {
  if (stmt_ == nullptr) return;
  mysql_stmt_close(static_cast<MYSQL_STMT*>(stmt_));
  stmt_ = nullptr;
  watcher_.reset();
  conn_->busy_ = false;
}

// Binds the values by position and runs the statement. The count must match the placeholders,
// since the library reads one bind for each of them without knowing the array's length.
Status MySQLStatement::Execute(const ValueList& values) {
  if (stmt_ == nullptr) return Fail("sql: statement is closed");
  if (ctx_.Done()) return Fail(ctx_.Err());
  auto* stmt = static_cast<MYSQL_STMT*>(stmt_);
  if (mysql_stmt_param_count(stmt) != values.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(stmt), values.size()));
  }
  // The binds point into these vectors. They get their full size up front because growth would
  // move the elements, and they live until the execute below has read them.
  std::vector<MYSQL_BIND> binds(values.size());
  std::vector<int64_t> ints(values.size());
  std::vector<double> doubles(values.size());
  std::vector<std::string> texts(values.size());
  std::vector<unsigned long> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = values[i];
    if (v.isNull()) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const int64_t* n = v.get<int64_t>()) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const bool* f = v.get<bool>()) {
      // A bool is sent as the integer 1 or 0.
      ints[i] = *f ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const double* d = v.get<double>()) {
      doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (const Bytes* bytes = v.get<Bytes>()) {
      texts[i] = bytes->data;
      lengths[i] = static_cast<unsigned long>(texts[i].size());
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = texts[i].data();
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    } else {
      const std::string* t = v.get<std::string>();
      // Values of the remaining kinds, such as times, are sent in their default text form.
      texts[i] = t != nullptr ? *t : defaultText(v);
      lengths[i] = static_cast<unsigned long>(texts[i].size());
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
  }
  auto stmtError = [&]() {
    Error err(mysql_stmt_error(stmt));
    if (ctx_.Done()) return Error(ctx_.Err().message()).WithCause(std::move(err));
    return err;
  };
  // A statement without placeholders has no bind array to pass, so this step is skipped.
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return Fail(stmtError());
  if (mysql_stmt_execute(stmt) != 0) return Fail(stmtError());
  return Ok();
}

// ---- MySQLRows ----

MySQLRows::MySQLRows(MySQLConnection* conn, void* result, const CancelToken& ctx)
    : conn_(conn), result_(result), ctx_(ctx) {}

MySQLRows::~MySQLRows() { (void)Close(); }

// After a full read, with done_ set, the connection stays usable. An early close gives it up, and
// the owner has to open another.
Status MySQLRows::Close() {
  watcher_.reset();  // joined: it acts on nothing from here on
  if (result_ == nullptr) return Ok();
  auto* res = static_cast<MYSQL_RES*>(result_);
  if (!done_ && conn_->mysql_ != nullptr) {
    // Unread rows are not fetched to the end (they may be millions): the transfer is cut,
    // and the connection with it, which its owner closes next.
    mariadb_cancel(my(conn_->mysql_));
  }
  // Freeing a streamed result reads whatever rows remain, so the cancel above has to come first.
  mysql_free_result(res);
  result_ = nullptr;
  conn_->busy_ = false;
  return Ok();
}

// Names come in the same order as the values of Scan. A statement without a result set, or a
// closed one, gives an empty list.
Result<std::vector<std::string>> MySQLRows::Columns() {
  std::vector<std::string> names;
  if (result_ == nullptr) return names;
  auto* res = static_cast<MYSQL_RES*>(result_);
  const unsigned int n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned int i = 0; i < n; ++i) names.emplace_back(fields[i].name != nullptr ? fields[i].name : "");
  return names;
}

Result<std::vector<std::string>> MySQLRows::ColumnTypes() {
  std::vector<std::string> types;
  if (result_ == nullptr) return types;
  auto* res = static_cast<MYSQL_RES*>(result_);
  const unsigned int n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned int i = 0; i < n; ++i) types.push_back(mysqlClientTypeName(fields[i]));
  return types;
}

// Moves to the next row; false means the end. After a failure done_ stays unset, so Close treats
// the result as unread and cuts the connection.
Result<bool> MySQLRows::Next() {
  if (done_ || result_ == nullptr) return false;
  if (ctx_.Done()) return Fail(ctx_.Err());
  auto* res = static_cast<MYSQL_RES*>(result_);
  MYSQL_ROW row = mysql_fetch_row(res);
  if (row == nullptr) {
    // The library returns a null row for both the end and a failure; only the error number tells
    // them apart.
    if (conn_->mysql_ != nullptr && mysql_errno(my(conn_->mysql_)) != 0) return Fail(conn_->lastError(ctx_));
    // A token that ended during the last fetch is reported as a failure, so that a cut result does
    // not pass for a complete one.
    if (ctx_.Done()) return Fail(ctx_.Err());
    done_ = true;
    return false;
  }
  // Both pointers refer to the library's memory and hold until the next fetch, so Scan has to copy
  // a row before Next is called again.
  row_ = row;
  lengths_ = mysql_fetch_lengths(res);
  return true;
}

Result<ValueList> MySQLRows::Scan() {
  if (row_ == nullptr || result_ == nullptr) return Fail("sql: Scan called without calling Next");
  auto* res = static_cast<MYSQL_RES*>(result_);
  const unsigned int n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  ValueList values;
  values.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    if (row_[i] == nullptr) {
      values.emplace_back();
      continue;
    }
    // The length is passed along because a cell may contain zero bytes and so cannot be measured
    // by its terminator.
    values.push_back(fieldValue(fields[i], row_[i], lengths_[i], conn_->params_));
  }
  return values;
}

}  // namespace quarnel::data_bridge
