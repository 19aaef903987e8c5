// store-schema: prints the statement that creates a table of the message
// store's columns, for the end-to-end tests, which make their tables the
// way the software around the bridge does but must not keep a copy of the
// layout. Usage: store-schema TABLE
#include <cstdio>

#include "basekit/basekit.h"
#include "basekit/octstr.h"
#include "tablegate/tablegate_sqlite3.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: store-schema TABLE\n");
        return 2;
    }
    basekit_init();
    Octstr *table = octstr_create(argv[1]);
    Octstr *sql = tablegate_sqlite3_create_sql(table);
    std::printf("%s\n", octstr_get_cstr(sql));
    octstr_destroy(sql);
    octstr_destroy(table);
    basekit_shutdown();
    return 0;
}
