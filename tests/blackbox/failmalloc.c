// SPDX-License-Identifier: MIT
/* Loaded with LD_PRELOAD: every malloc above a size fails, so a test can
 * see what a receiver does when its connection record cannot be allocated.
 * DREL_FAIL_MALLOC_ABOVE sets the size (default 200000 bytes: above the
 * C++ runtime's own start-up blocks, below the record with its slots). */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static size_t failmalloc_limit(void)
{
    const char *s = getenv("DREL_FAIL_MALLOC_ABOVE");
    return s ? (size_t)strtoull(s, NULL, 10) : (size_t)200000;
}

void *malloc(size_t size)
{
    if (size > failmalloc_limit()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
