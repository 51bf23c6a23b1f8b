// Counts heap allocations by replacing the C allocator's entry points in the executable. The
// executable exports its symbols, so Qt, libstdc++ (operator new) and kabus all bind to these
// and the real work is left to glibc's own __libc_* functions.
#include "alloccounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__GLIBC__) && !defined(KABUS_BENCH_NO_ALLOC_COUNTER)

namespace {
std::atomic<unsigned long long> allocations{0};

inline void counted()
{
    allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size)
{
    counted();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    counted();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    counted();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    counted();
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void free(void *pointer)
{
    __libc_free(pointer);
}
} // extern "C"

bool AllocCounter::available()
{
    return true;
}

unsigned long long AllocCounter::count()
{
    return allocations.load(std::memory_order_relaxed);
}

#else

bool AllocCounter::available()
{
    return false;
}

unsigned long long AllocCounter::count()
{
    return 0;
}

#endif
