// Protected calls: thread-safe forms of system calls that keep static state.
//
// gw_localtime, gw_gmtime and gw_gethostbyname use the re-entrant system
// calls and take no lock. gw_mktime and gw_strftime share one time lock,
// gw_rand has its own random lock; the two are never held together.
#ifndef BASEKIT_PROTECTED_H
#define BASEKIT_PROTECTED_H

#include <cstddef>
#include <ctime>
#include <netdb.h>

void protected_init(void);
void protected_shutdown(void);

struct tm gw_localtime(time_t t);
struct tm gw_gmtime(time_t t);
time_t gw_mktime(struct tm *tm);
size_t gw_strftime(char *s, size_t max, const char *format, const struct tm *tm);
int gw_rand(void);

// Resolves `name` into `ent`. On success returns 0 and stores in *buff the
// buffer that the entry points into: the caller releases it with gw_free
// when done with the entry. On failure logs, sets *buff to null and
// returns -1.
int gw_gethostbyname(struct hostent *ent, const char *name, char **buff);

#endif
