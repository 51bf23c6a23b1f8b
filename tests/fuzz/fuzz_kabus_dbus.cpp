// libFuzzer entry point of the D-Bus bridge's decoding side; a broken rule aborts.
#include "kabusdbusfuzzdriver.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString failure = KaBusFuzz::runDBus(data, size);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "kabus dbus fuzz: %s\n", failure.toLocal8Bit().constData());
        std::abort();
    }
    return 0;
}
