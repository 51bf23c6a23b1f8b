#ifndef KABUSDBUSFUZZDRIVER_H
#define KABUSDBUSFUZZDRIVER_H

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>

namespace KaBusFuzz {

// Plays one input against the D-Bus bridge's decoding side: the first byte chooses between the
// names (escapeName() and unescapeName() on the rest, as text) and the values (a tree of
// variants, lists, maps and D-Bus variants built from the rest, then normalised as arguments
// that arrive from D-Bus are). Returns an empty string, or the first broken rule.
QString runDBus(const uint8_t *data, size_t size);

} // namespace KaBusFuzz

#endif // KABUSDBUSFUZZDRIVER_H
