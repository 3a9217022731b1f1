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

static int failnull_call(const char *name, const char *path, int flags, va_list ap)
{
    if (strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    failnull_open_fn real = (failnull_open_fn)dlsym(RTLD_NEXT, name);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = failnull_call("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = failnull_call("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
