// libFuzzer entry point: every input goes through the shared driver; a broken rule aborts, so
// libFuzzer keeps the input as a crash like any sanitizer report.
#include "kabusfuzzdriver.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString failure = KaBusFuzz::run(data, size);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "kabus fuzz: %s\n", failure.toLocal8Bit().constData());
        std::abort();
    }
    return 0;
}
