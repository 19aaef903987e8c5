// HTTP module: no state, so starting and stopping it do nothing.
#include "basekit/http.h"

void http_init(void) {}
void http_shutdown(void) {}
