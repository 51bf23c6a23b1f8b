#ifndef KABUSFUZZDRIVER_H
#define KABUSFUZZDRIVER_H

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

namespace KaBusFuzz {

// Plays one input against the process-wide bus: the bytes choose a sequence of operations
// (objects made and destroyed, services, modules, proxies, calls, subscriptions, messages),
// and slots reached by them may come back to the bus. Leaves the bus empty again. Returns an
// empty string, or a description of the first broken rule (a lost subscription, a dead record
// left after a delivery that saw it, a message the bus should not write, ...). Crashes and
// memory errors are left to the sanitizers.
QString run(const uint8_t *data, size_t size);

} // namespace KaBusFuzz

#endif // KABUSFUZZDRIVER_H
