// SPDX-License-Identifier: MIT
/* Loaded with LD_PRELOAD: opening /dev/null fails with EACCES, as on a
 * system without it, so a test can see what a receiver started with a
 * standard descriptor closed does when it cannot fill the gap. Every other
 * open goes to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

typedef int (*failnull_open_fn)(const char *, int, ...);

int open(const char *path, int flags, ...)
{
    if (strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    static failnull_open_fn real;
    if (real == NULL)
        real = (failnull_open_fn)dlsym(RTLD_NEXT, "open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(path, flags, mode);
}

/* The same call under its other name in the C library. */
extern __typeof(open) open64 __attribute__((alias("open")));
