// Declaration list of the message store's columns: both tables (the log
// table and the insert table) have exactly these columns, in this order.
// Each line names the column, its SQLite type, and what it holds:
//   STORE_ROWID(name, type)    the row's number; assigned by the database
//   STORE_MOMT(name, type)     the direction word "MO", "MT" or "DLR"
//   STORE_OCTSTR(name, type)   the `sms` field of the same name, a string
//   STORE_INTEGER(name, type)  the `sms` field of the same name, an integer
//   STORE_UNUSED(name, type)   a column that is never written nor read
// tablegate/store.cpp expands it into the column table from which every
// store builds its CREATE TABLE, SELECT list and INSERT. A store on another
// database maps the SQLite types to its own.
//
// Deliberately without an include guard: each includer defines the five
// macros, and the list undefines them at its end.
// clang-format off

STORE_ROWID(sql_id, "INTEGER PRIMARY KEY AUTOINCREMENT")
STORE_MOMT(momt, "CHAR(3) NULL")
STORE_OCTSTR(sender, "VARCHAR(20) NULL")
STORE_OCTSTR(receiver, "VARCHAR(20) NULL")
STORE_OCTSTR(udhdata, "BLOB NULL")
STORE_OCTSTR(msgdata, "TEXT NULL")
STORE_INTEGER(time, "BIGINT(20) NULL")
STORE_OCTSTR(smsc_id, "VARCHAR(255) NULL")
STORE_OCTSTR(service, "VARCHAR(255) NULL")
STORE_OCTSTR(account, "VARCHAR(255) NULL")
STORE_UNUSED(id, "BIGINT(20) NULL")
STORE_INTEGER(sms_type, "BIGINT(20) NULL")
STORE_INTEGER(mclass, "BIGINT(20) NULL")
STORE_INTEGER(mwi, "BIGINT(20) NULL")
STORE_INTEGER(coding, "BIGINT(20) NULL")
STORE_INTEGER(compress, "BIGINT(20) NULL")
STORE_INTEGER(validity, "BIGINT(20) NULL")
STORE_INTEGER(deferred, "BIGINT(20) NULL")
STORE_INTEGER(dlr_mask, "BIGINT(20) NULL")
STORE_OCTSTR(dlr_url, "VARCHAR(255) NULL")
STORE_INTEGER(pid, "BIGINT(20) NULL")
STORE_INTEGER(alt_dcs, "BIGINT(20) NULL")
STORE_INTEGER(rpi, "BIGINT(20) NULL")
STORE_OCTSTR(charset, "VARCHAR(255) NULL")
STORE_OCTSTR(boxc_id, "VARCHAR(255) NULL")
STORE_OCTSTR(binfo, "VARCHAR(255) NULL")
STORE_OCTSTR(meta_data, "TEXT NULL")

#undef STORE_ROWID
#undef STORE_MOMT
#undef STORE_OCTSTR
#undef STORE_INTEGER
#undef STORE_UNUSED
