// Method invocation: finding a method of a QObject by its bare name.
#include "kabusmethodlookup_p.h"

#include "kabusmocdata_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#include <cstring>

namespace KaBus {

QMetaMethod findMethodByName(const QObject *object, const char *name)
{
    if (!object || !name)
        return QMetaMethod();

    const qsizetype length = qsizetype(std::strlen(name));
    const QMetaObject *const floor = &QObject::staticMetaObject;

    // Walk each class of the chain once, top class first and each class's methods from the
    // highest index down: that is the global downward scan, and a subclass's method hides a
    // base method of the same name. QObject's own methods are never candidates.
    for (const QMetaObject *mo = object->metaObject(); mo && mo != floor; mo = mo->superClass()) {
        if (MocData::isReadable(mo)) {
            const uint *const first = MocData::methodRecord(mo, 0);
            const uint *record = MocData::methodRecord(mo, MocData::methodCount(mo));
            while (record != first) {
                record -= MocData::MethodRecordSize;
                if (MocData::nameEquals(mo, record, name, length))
                    return mo->method(mo->methodOffset() + int(record - first) / MocData::MethodRecordSize);
            }
            continue;
        }
        const int offset = mo->methodOffset();
        for (int index = mo->methodCount() - 1; index >= offset; --index) {
            const QMetaMethod method = mo->method(index);
            const QByteArray methodName = method.name(); // raw view of the meta-object's strings, no copy
            if (methodName.size() == length && std::memcmp(methodName.constData(), name, size_t(length)) == 0)
                return method;
        }
    }
    return QMetaMethod();
}

} // namespace KaBus
