#ifndef KABUSFAULTYRECORDS_H
#define KABUSFAULTYRECORDS_H

#include <kabustestrecords.h>

// The faulty test plug-ins, by the name they record under, and what the tests tell them.
namespace KaBusTest {

constexpr char UnresolvedData[] = "unresolveddata";
constexpr char UnresolvedCode[] = "unresolvedcode";
constexpr char DestroysExposed[] = "destroysexposed";
constexpr char WrongName[] = "wrongname";
constexpr char Throwing[] = "throwing";

// Set before the load: whether the throwing plug-in registers its service before it throws.
constexpr char RegisterFirst[] = "registerFirst";

// The interfaces of destroysexposed: the object behind "gone" is destroyed inside initialize().
inline QString goneInterface()
{
    return QStringLiteral("gone");
}

// The service that wrongname registers instead of its own.
inline QString elsewhereService()
{
    return QStringLiteral("kabustest.elsewhere");
}

} // namespace KaBusTest

#endif // KABUSFAULTYRECORDS_H
