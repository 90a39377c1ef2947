/* Measures the launcher window: time from exec to the first drawn frame (the panel colour read
 * back from the X server), CPU time while it sits idle, and its peak resident memory.
 * Usage: window_probe IDLE_SECONDS LAUNCHER [ARGS...]   (DISPLAY and the environment are passed on)
 * Built and run by bench/window_bench. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static Window find_named(Display* d, Window w, const char* name) {
    char* title = NULL;
    if (XFetchName(d, w, &title) && title) {
        int match = strcmp(title, name) == 0;
        XFree(title);
        if (match) return w;
    }
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = find_named(d, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

static int ignore_errors(Display* d, XErrorEvent* e) { (void)d; (void)e; return 0; }

static long cpu_ticks(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    long utime = 0, stime = 0;
    /* fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
     * utime stime */
    sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    return utime + stime;
}

static long peak_rss_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    double idle_seconds = atof(argv[1]);
    Display* d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "no display\n"); return 2; }
    XSetErrorHandler(ignore_errors);
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    double first_frame = -1;
    while (now() - start < 10) {
        Window w = find_named(d, DefaultRootWindow(d), "Ostrel");
        if (w) {
            XImage* img = XGetImage(d, w, 10, 300, 1, 1, AllPlanes, ZPixmap);
            if (img) {
                unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
                XDestroyImage(img);
                if (px == 0x141714) { first_frame = now() - start; break; }
            }
        }
        usleep(1000);
    }
    if (first_frame < 0) { fprintf(stderr, "no frame within 10 s\n"); kill(pid, SIGKILL); return 1; }
    printf("first frame: %.0f ms\n", first_frame * 1000);
    sleep(2); /* the update check settles into Ready */
    long ticks_before = cpu_ticks(pid);
    double t0 = now();
    usleep((useconds_t)(idle_seconds * 1e6));
    long ticks_after = cpu_ticks(pid);
    double elapsed = now() - t0;
    double cpu = (ticks_after - ticks_before) / (double)sysconf(_SC_CLK_TCK);
    printf("idle cpu: %.3f s over %.1f s = %.2f %% of one core\n", cpu, elapsed,
           100.0 * cpu / elapsed);
    printf("peak rss: %.1f MiB\n", peak_rss_kib(pid) / 1024.0);
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    return 0;
}
