// HTTP client and server. Nothing in this program uses HTTP; the library
// lifecycle starts and stops the module, which holds no state.
#ifndef BASEKIT_HTTP_H
#define BASEKIT_HTTP_H

void http_init(void);
void http_shutdown(void);

#endif
