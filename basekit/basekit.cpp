// Library lifecycle: brings the core library's modules up and down in their
// fixed orders. The shutdown order is not the mirror of the start: logging
// goes last, after every module that may still log.
#include "basekit/basekit.h"

#include "basekit/cfg.h"
#include "basekit/charset.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/http.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/protected.h"
#include "basekit/socket.h"
#include "basekit/uuid.h"

namespace {
// Changed only on the main thread while no other thread runs.
int init = 0;
} // namespace

void basekit_init(void)
{
    gw_assert(!init);
    gw_native_init();
    uuid_init();
    octstr_init();
    protected_init();
    gwthread_init();
    log_init();
    http_init();
    setup_official_name();
    charset_init();
    cfg_init();
    init = 1;
}

void basekit_shutdown(void)
{
    basekit_assert_init();
    charset_shutdown();
    http_shutdown();
    socket_shutdown();
    gwthread_shutdown();
    octstr_shutdown();
    protected_shutdown();
    uuid_shutdown();
    cfg_shutdown();
    log_shutdown();
    init = 0;
}

void basekit_assert_init(void) { gw_assert(init != 0); }

int basekit_initialized(void) { return init; }
