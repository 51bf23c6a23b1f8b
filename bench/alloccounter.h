#ifndef KABUS_ALLOCCOUNTER_H
#define KABUS_ALLOCCOUNTER_H

namespace AllocCounter {

// True when this binary counts heap allocations (glibc, no sanitizer owning malloc).
bool available();

// Allocations made so far by the whole process: every malloc, calloc, realloc and aligned
// allocation, which includes every operator new.
unsigned long long count();

} // namespace AllocCounter

#endif // KABUS_ALLOCCOUNTER_H
