// Declaration list of the bridge's own configuration keys: the `tablegate`
// group and the keys that only this bridge reads in the connection groups
// of its stores. It is the one place where such a key is declared;
// tablegate/grammar.cpp expands it into the grammar hooks and the bridge's
// skeleton, tablegate/settings.h into the settings record with its
// defaults, tablegate/settings.cpp into the reading, checking and release,
// and tests/tablegate/settings_test.cpp holds every key against the
// documentation.
//
// Deliberately without an include guard: each includer first defines
//   TABLEGATE_KEY(name, field, kind, rule, deflt, meaning)
//     a key of the `tablegate` group, in the order the bridge reads them;
//   CONNECTION_KEY(group, name, kind, rule, deflt, meaning)
//     a key of a connection group that the library's grammar does not know;
// and the list undefines both at its end.
//
// kind says how the key is read and which field it gets:
//   STRING   Octstr *field, the text as it is; deflt is a C string or nullptr
//   INTEGER  long field, a whole number checked by `rule` (settings_check.h);
//            deflt is the number, or REQUIRED when the key must be present
//   BOOLEAN  int field, read as cfg_get_bool reads it; deflt is 0 or 1
//   OTHER    no field: read by the store, or by a step of its own at start
// rule is NO_RULE for every kind but INTEGER. Adding a key means adding
// one line here and its documentation.
// clang-format off

TABLEGATE_KEY("corehub-port", corehub_port, INTEGER, RULE_PORT, REQUIRED, "port of the core")
TABLEGATE_KEY("corehub-host", corehub_host, STRING, NO_RULE, "localhost", "host of the core")
TABLEGATE_KEY("textgate-id", textgate_id, STRING, NO_RULE, nullptr, "identity sent to the core and the store's default boxc-id")
TABLEGATE_KEY("global-sender", global_sender, STRING, NO_RULE, nullptr, "sender of insert-table rows that have none")
TABLEGATE_KEY("textgate-port", textgate_port, INTEGER, RULE_PORT, 13005, "port on which front-ends connect")
TABLEGATE_KEY("limit-per-cycle", limit_per_cycle, INTEGER, RULE_POSITIVE, 10, "insert-table rows sent per feeder cycle")
TABLEGATE_KEY("save-mo", save_mo, BOOLEAN, NO_RULE, 1, "log MO messages into the log table")
TABLEGATE_KEY("save-mt", save_mt, BOOLEAN, NO_RULE, 1, "log MT messages into the log table")
TABLEGATE_KEY("save-dlr", save_dlr, BOOLEAN, NO_RULE, 1, "log delivery reports into the log table")
TABLEGATE_KEY("empty-table-wait", empty_table_wait, INTEGER, RULE_POSITIVE, 1000, "ms between looks for new rows while the insert table is empty")
TABLEGATE_KEY("ack-window", ack_window, INTEGER, RULE_COUNT, 0, "rows in flight at most; 0: rows taken as they are sent")
TABLEGATE_KEY("ack-timeout", ack_timeout, INTEGER, RULE_POSITIVE, 30, "seconds before unacknowledged rows are reported")
TABLEGATE_KEY("log-commit-interval", log_commit_interval, INTEGER, RULE_COUNT, 0, "ms between log-table commits; 0: each row by its own thread")
TABLEGATE_KEY("max-message-size", max_message_size, INTEGER, RULE_POSITIVE, 1048576, "bytes of a frame body on any connection")
TABLEGATE_KEY("status-port", status_port, INTEGER, RULE_PORT, 0, "port of the status and metrics page; 0: none")
TABLEGATE_KEY("status-interface", status_interface, STRING, NO_RULE, "127.0.0.1", "address the status port listens on")
TABLEGATE_KEY("frontend-idle-timeout", frontend_idle_timeout, INTEGER, RULE_COUNT, 0, "seconds a front-end may send nothing before it is closed; 0: never")
TABLEGATE_KEY("box-allow-ip", box_allow_ip, STRING, NO_RULE, nullptr, "front-end addresses admitted despite box-deny-ip")
TABLEGATE_KEY("box-deny-ip", box_deny_ip, STRING, NO_RULE, nullptr, "front-end addresses refused")
TABLEGATE_KEY("log-level", log_level, INTEGER, RULE_LOG_LEVEL, 0, "lowest level written to log-file")
TABLEGATE_KEY("log-file", none, OTHER, NO_RULE, nullptr, "file the bridge logs to, opened at start")
TABLEGATE_KEY("id", none, OTHER, NO_RULE, nullptr, "id of the connection group of the store")
TABLEGATE_KEY("sql-log-table", none, OTHER, NO_RULE, nullptr, "table the messages are logged into")
TABLEGATE_KEY("sql-insert-table", none, OTHER, NO_RULE, nullptr, "table the feeder takes rows from")
TABLEGATE_KEY("textgate-port-ssl", textgate_port_ssl, BOOLEAN, NO_RULE, 0, "the front-end port speaks TLS only, with ssl-server-cert-file and ssl-server-key-file")
TABLEGATE_KEY("ssl-server-cert-file", ssl_server_cert_file, STRING, NO_RULE, nullptr, "certificate (a chain, leaf first) the front-end port presents")
TABLEGATE_KEY("ssl-server-key-file", ssl_server_key_file, STRING, NO_RULE, nullptr, "private key of ssl-server-cert-file, unencrypted")
TABLEGATE_KEY("ssl-trusted-ca-file", ssl_trusted_ca_file, STRING, NO_RULE, nullptr, "CA certificates: front-ends must present a certificate of them (mutual TLS), the core's is verified against them; unset: no client certificates, the system's store")
TABLEGATE_KEY("corehub-port-ssl", corehub_port_ssl, BOOLEAN, NO_RULE, 0, "the feeder's and every relay's core connection speak TLS, the core's certificate checked for corehub-host")
TABLEGATE_KEY("ssl-client-certkey-file", ssl_client_certkey_file, STRING, NO_RULE, nullptr, "certificate and private key in one file that the core connections present")
TABLEGATE_KEY("ssl-handshake-timeout", ssl_handshake_timeout, INTEGER, RULE_POSITIVE, 10, "seconds a TLS handshake may take before the peer is closed")

CONNECTION_KEY("pgsql-connection", "claim-timeout", INTEGER, RULE_POSITIVE, 60, "seconds a claim of the acknowledged mode holds a row")
CONNECTION_KEY("pgsql-connection", "notify-channel", STRING, NO_RULE, nullptr, "channel the feeder listens on for new insert-table rows; unset: none")
CONNECTION_KEY("pgsql-connection", "notify-trigger", BOOLEAN, NO_RULE, 0, "create the trigger that notifies notify-channel on INSERT when it is missing")
CONNECTION_KEY("mysql-connection", "claim-timeout", INTEGER, RULE_POSITIVE, 60, "seconds a claim of the acknowledged mode holds a row")
CONNECTION_KEY("mysql-connection", "ssl-ca-file", STRING, NO_RULE, nullptr, "certificate authority of the server; set: every connection uses TLS")
CONNECTION_KEY("mysql-connection", "socket", STRING, NO_RULE, nullptr, "local socket of the server instead of host and port")

// clang-format on
#undef TABLEGATE_KEY
#undef CONNECTION_KEY
