/*
 * Asks glibc to trim its heap when called.
 */
#include "free_heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void release_free_heap()
{
#if defined(__GLIBC__)
    // Zero padding keeps only the minimum spare at the heap's top.
    malloc_trim(0);
#endif
}
