/* Preloaded into the launcher by the kill test: the process stops itself (SIGSTOP) just before it
 * renames a file whose name is E2E_STOP_BEFORE_RENAMING, so the test can kill it at exactly that
 * point, just before the rename that swaps a file in, which no timer can hit. The rename itself is
 * left to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

typedef int (*rename_fn)(const char*, const char*);

int rename(const char* from, const char* to) {
    static rename_fn real = NULL;
    if (real == NULL) {
        /* dlsym gives an object pointer; copying its bytes is the portable way to a function. */
        void* symbol = dlsym(RTLD_NEXT, "rename");
        memcpy(&real, &symbol, sizeof real);
    }
    const char* stop_at = getenv("E2E_STOP_BEFORE_RENAMING");
    if (stop_at != NULL && stop_at[0] != '\0') {
        const char* name = strrchr(from, '/');
        name = name != NULL ? name + 1 : from;
        if (strcmp(name, stop_at) == 0) raise(SIGSTOP);
    }
    return real(from, to);
}
