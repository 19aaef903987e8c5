// Library lifecycle: one call brings up every module of the core library in
// a fixed order before the program does anything else, one call takes them
// down as the last thing it does. Both run on the main thread while no other
// thread uses the library; neither locks anything.
#ifndef BASEKIT_BASEKIT_H
#define BASEKIT_BASEKIT_H

// Initialises every module. REQUIRES: not initialised ("!init").
void basekit_init(void);
// Shuts every module down, logging last. REQUIRES: initialised.
void basekit_shutdown(void);
// Panics with "init != 0" unless the library is initialised.
void basekit_assert_init(void);
// Returns 1 between basekit_init and basekit_shutdown, else 0.
int basekit_initialized(void);

#endif
