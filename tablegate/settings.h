// The settings of the bridge: the record of the `tablegate` group's keys
// with their defaults, expanded from tablegate/settings-decl.h, its reading
// and checking at start-up (with the TLS contexts its keys ask for) and its
// release at the end, and the checked reading of the connection-group keys
// that only this bridge declares.
//
// The record is written once by tablegate_settings_read on the main thread
// before any other bridge thread exists; afterwards every thread reads it
// and nobody writes it (tablegate_settings_set_store belongs to the same
// start-up step). Released by main after every thread that reads it ended.
#ifndef TABLEGATE_SETTINGS_H
#define TABLEGATE_SETTINGS_H

#include <climits>

struct Cfg;
struct CfgGroup;
struct Octstr;
struct TableStoreOps;
struct TlsContext;

// The default of a key that has none: it must be present.
constexpr long REQUIRED = LONG_MIN;

#define TG_FIELD_STRING(field, deflt) Octstr *field = nullptr;
#define TG_FIELD_INTEGER(field, deflt) long field = (deflt) == REQUIRED ? 0 : (deflt);
#define TG_FIELD_BOOLEAN(field, deflt) int field = (deflt);
#define TG_FIELD_OTHER(field, deflt)

struct TablegateSettings {
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning) TG_FIELD_##kind(field, deflt)
#define CONNECTION_KEY(group, name, kind, rule, deflt, meaning)
#include "tablegate/settings-decl.h"
    TableStoreOps *store = nullptr; // the message store picked at start-up
    // The TLS contexts, built from the files when the settings are read:
    // the front-end port's server context with textgate-port-ssl, the core
    // connections' client context with corehub-port-ssl; null: plain TCP.
    TlsContext *frontend_tls = nullptr;
    TlsContext *core_tls = nullptr;
};

#undef TG_FIELD_STRING
#undef TG_FIELD_INTEGER
#undef TG_FIELD_BOOLEAN
#undef TG_FIELD_OTHER

// The settings; valid from the end of start-up until shutdown. Read-only.
extern const TablegateSettings &tablegate_settings;

// Reads the `tablegate` group of `cfg` key by key as declared: a missing
// key keeps its default, a present and bad one panics with the "Bad value"
// line (or the key's own text). Opens the log file (with `check_only` it is
// only checked to be writable). Builds the TLS contexts that
// textgate-port-ssl and corehub-port-ssl ask for from their files, start
// and check alike, and hands the client context to the core link
// (corehub_tls_configure); a file that is missing, unreadable or holds the
// wrong thing, or a key that is not its certificate's, panics with "Bad
// value 'FILE' for 'KEY' in group 'tablegate' (line N of F): REASON"
// naming the key whose file is at fault, and textgate-port-ssl without a
// certificate or key file with "'textgate-port-ssl' is set, but 'KEY' is
// not". Warns about TLS keys that have no effect and about an open
// front-end port. Panics "No 'tablegate' group in configuration" without
// the group.
void tablegate_settings_read(Cfg *cfg, bool check_only);

// The store picked at start-up, right after tablegate_settings_read.
void tablegate_settings_set_store(TableStoreOps *store);

// Frees the texts and the TLS contexts of the settings (the core link's
// context is unset); the record holds its defaults' zeroes afterwards.
// Every connection made with a context must be closed first. The store is
// the caller's to close.
void tablegate_settings_release(void);

// The value of the bridge's own INTEGER `key` of connection group `grp`:
// its declared default when missing; a bad value panics with the "Bad
// value" line of its declared rule.
long connection_integer(CfgGroup *grp, const char *key);

#endif
