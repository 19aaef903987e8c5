// The tests' own connections to the store databases. Threads: the test's.
#include "tests/support/raw_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

namespace {

std::string env(const char *name)
{
    const char *value = getenv(name);
    // A std::string cannot be built from a null pointer, so an unset variable reads as empty.
    return value != nullptr ? value : "";
}

} // namespace

long long RawDb::count(const std::string &sql)
{
    std::vector<RawRow> r = rows(sql);
    // Takes the first cell of the first row: "42" gives 42. No row or a NULL cell gives -1, which
    // keeps them apart from a real count of 0. Text that is not a number makes stoll throw.
    return r.empty() || r[0].empty() || !r[0][0] ? -1 : std::stoll(*r[0][0]);
}

// SQLite normally hands back a handle even when opening fails, so error() can still read the
// message, and the destructor closes it in both cases.
RawSqlite::RawSqlite(const std::string &path) { ok_ = sqlite3_open(path.c_str(), &db_) == 0; }

RawSqlite::~RawSqlite() { sqlite3_close(db_); }

std::string RawSqlite::error() const { return sqlite3_errmsg(db_); }

std::vector<RawRow> RawSqlite::rows(const std::string &sql)
{
    std::vector<RawRow> out;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        RawRow row;
        for (int i = 0; i < sqlite3_column_count(stmt); i++) {
            // NULL is kept apart from an empty string, and the type is asked before
            // sqlite3_column_text, which may convert the value.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.push_back(std::nullopt);
                continue;
            }
            const char *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            // The byte count is asked after the text, so it is the length of the converted form,
            // and embedded zero bytes survive.
            row.push_back(std::string(t, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
        out.push_back(row);
    }
    // The loop ends on any code but SQLITE_ROW, so an error halfway is reported here and the rows
    // read so far are still returned.
    if (rc != SQLITE_DONE)
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
}

// With an empty connection string libpq takes its settings from the PG environment variables and
// its defaults.
RawPg::RawPg() : conn_(PQconnectdb("")) {}

RawPg::~RawPg() { PQfinish(conn_); }

bool RawPg::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

std::string RawPg::error() const { return PQerrorMessage(conn_); }

std::vector<RawRow> RawPg::rows(const std::string &sql, const std::vector<std::string> &args)
{
    // These pointers borrow from args, which outlives the query call. The values travel apart from
    // the SQL text, so they need no quoting.
    std::vector<const char *> values;
    for (const std::string &a : args)
        values.push_back(a.c_str());
    PGresult *res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(res);
    // A statement without rows is a success as well. The check does not stop the test; a failed
    // result has no tuples, so an empty list comes back.
    EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(res);
    std::vector<RawRow> out;
    for (int r = 0; r < PQntuples(res); r++) {
        RawRow row;
        // PQgetvalue gives an empty string for NULL, so only PQgetisnull can tell the two apart.
        for (int c = 0; c < PQnfields(res); c++)
            row.push_back(PQgetisnull(res, r, c)
                              ? RawCell()
                              : RawCell(std::string(PQgetvalue(res, r, c),
                                                    static_cast<size_t>(PQgetlength(res, r, c)))));
        out.push_back(row);
    }
    PQclear(res);
    return out;
}

RawMy::RawMy() : db_(mysql_init(nullptr))
{
    // Has to come before the connect, which is when the option is applied.
    mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // An unset port variable becomes 0 through atoi, which selects the client library's default
    // port.
    ok_ = mysql_real_connect(
              db_, env("TABLEGATE_MYSQL_HOST").c_str(), env("TABLEGATE_MYSQL_USER").c_str(),
              env("TABLEGATE_MYSQL_PASSWORD").c_str(), env("TABLEGATE_MYSQL_DATABASE").c_str(),
              static_cast<unsigned>(atoi(env("TABLEGATE_MYSQL_PORT").c_str())), nullptr,
              0) != nullptr;
    // Sets the session to UTC, so that TIMESTAMP values read the same whatever the server's own
    // zone.
    if (ok_)
        exec("SET time_zone = '+00:00'");
}

RawMy::~RawMy() { mysql_close(db_); }

std::string RawMy::error() const { return mysql_error(db_); }

std::vector<RawRow> RawMy::rows(const std::string &sql)
{
    std::vector<RawRow> out;
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << sql << ": " << mysql_error(db_);
        return out;
    }
    MYSQL_RES *res = mysql_store_result(db_);
    // A statement that yields no result set, such as an INSERT, ends here with no rows.
    if (res == nullptr)
        return out;
    unsigned int n = mysql_num_fields(res);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
        // The lengths belong to the current row only, so they are fetched again each time round.
        // Building strings from them keeps embedded zero bytes.
        unsigned long *len = mysql_fetch_lengths(res);
        RawRow row;
        for (unsigned int c = 0; c < n; c++)
            row.push_back(r[c] == nullptr ? RawCell() : RawCell(std::string(r[c], len[c])));
        out.push_back(row);
    }
    mysql_free_result(res);
    return out;
}
