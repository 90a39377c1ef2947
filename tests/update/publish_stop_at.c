/* Preloaded into ostrel-publish by the publish kill tests: the process stops itself (SIGSTOP) just
 * before the first call of one chosen function whose destination path matches a pattern, so the
 * test can kill it at exactly that step of a publish, which no timer can hit.
 * OSTREL_TEST_STOP_AT is "FUNCTION:PATTERN", FUNCTION one of rename, renameat2, link and symlink,
 * PATTERN an fnmatch pattern (a '*' spans '/') for the path the call creates. The call itself is
 * left to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static void stop_if_chosen(const char* function, const char* destination) {
    const char* chosen = getenv("OSTREL_TEST_STOP_AT");
    if (chosen == NULL) return;
    const char* colon = strchr(chosen, ':');
    if (colon == NULL || (size_t)(colon - chosen) != strlen(function) ||
        strncmp(chosen, function, strlen(function)) != 0) {
        return;
    }
    if (fnmatch(colon + 1, destination, 0) == 0) raise(SIGSTOP);
}

/* dlsym gives an object pointer; copying its bytes is the portable way to a function. */
static void* next_symbol(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*) = NULL;
    void* symbol = next_symbol("rename");
    memcpy(&real, &symbol, sizeof real);
    stop_if_chosen("rename", to);
    return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    int (*real)(int, const char*, int, const char*, unsigned int) = NULL;
    void* symbol = next_symbol("renameat2");
    memcpy(&real, &symbol, sizeof real);
    stop_if_chosen("renameat2", to);
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    int (*real)(const char*, const char*) = NULL;
    void* symbol = next_symbol("link");
    memcpy(&real, &symbol, sizeof real);
    stop_if_chosen("link", to);
    return real(from, to);
}

int symlink(const char* target, const char* path) {
    int (*real)(const char*, const char*) = NULL;
    void* symbol = next_symbol("symlink");
    memcpy(&real, &symbol, sizeof real);
    stop_if_chosen("symlink", path);
    return real(target, path);
}
