// Connections of a test's own to a store's database, as other software
// has: the SQLite3 file, the PostgreSQL server of the PG* variables
// (scripts/with-postgres) and the MariaDB server of the TABLEGATE_MYSQL_*
// variables (scripts/with-mariadb). Every value is read as text, NULL as no
// value; a statement that fails fails the test. The statements are the
// tests' own texts. One thread per connection.
#ifndef TESTS_SUPPORT_RAW_DB_H
#define TESTS_SUPPORT_RAW_DB_H

#include <optional>
#include <string>
#include <vector>

using RawCell = std::optional<std::string>;
using RawRow = std::vector<RawCell>;

class RawDb {
public:
    RawDb() = default;
    virtual ~RawDb() = default;
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    // Whether the connection is open; error() says why not.
    virtual bool ok() const = 0;
    virtual std::string error() const = 0;
    // The rows of `sql` (none for a statement).
    virtual std::vector<RawRow> rows(const std::string &sql) = 0;
    void exec(const std::string &sql) { rows(sql); }
    // The number in the first column of the first row of `sql` (a count);
    // -1 when there is none.
    long long count(const std::string &sql);
};

class RawSqlite : public RawDb {
public:
    explicit RawSqlite(const std::string &path);
    ~RawSqlite() override;
    bool ok() const override { return ok_; }
    std::string error() const override;
    std::vector<RawRow> rows(const std::string &sql) override;

private:
    struct sqlite3 *db_ = nullptr;
    bool ok_ = false;
};

class RawPg : public RawDb {
public:
    RawPg();
    ~RawPg() override;
    bool ok() const override;
    std::string error() const override;
    std::vector<RawRow> rows(const std::string &sql) override { return rows(sql, {}); }
    // With the parameters $1, $2... of `sql` given as text.
    std::vector<RawRow> rows(const std::string &sql, const std::vector<std::string> &args);
    using RawDb::exec;
    void exec(const std::string &sql, const std::vector<std::string> &args) { rows(sql, args); }

private:
    struct pg_conn *conn_;
};

class RawMy : public RawDb {
public:
    // Sets the session's time zone to UTC, as the store does.
    RawMy();
    ~RawMy() override;
    bool ok() const override { return ok_; }
    std::string error() const override;
    std::vector<RawRow> rows(const std::string &sql) override;

private:
    struct st_mysql *db_;
    bool ok_ = false;
};

#endif
