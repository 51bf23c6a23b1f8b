#ifndef KABUSHEAP_H
#define KABUSHEAP_H

// The heap in use, for tests that check memory stays flat. The sanitizers bring their own
// allocator, whose books mallinfo2() does not see: there KABUS_SANITIZED is defined and the
// figure is 0.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KABUS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KABUS_SANITIZED 1
#endif
#endif
#ifndef KABUS_SANITIZED
#include <malloc.h>
#endif

inline size_t heapInUse()
{
#ifdef KABUS_SANITIZED
    return 0;
#else
    return mallinfo2().uordblks;
#endif
}

#endif // KABUSHEAP_H
