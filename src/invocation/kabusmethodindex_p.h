#ifndef KABUSMETHODINDEX_P_H
#define KABUSMETHODINDEX_P_H

// A class's methods as a call needs them: by bare name (the one with the highest method index,
// QObject's own left out) and by QMetaMethod, each with the types a call checks its arguments
// against. Built from the public meta-object API on a class's first call, so that a call neither
// scans the class nor asks QMetaMethod for its types.
//
// Each thread keeps its own indexes: a call runs in its target's thread, and a thread's own table
// needs no lock. An index is used only while its meta-object still has the tables, superclass and
// address it was built from (a dynamic meta-object may change them), and every thread drops all
// of its indexes once the bus has unloaded a plug-in, whose classes' tables went with it.

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QVariant>

#include <atomic>
#include <vector>

namespace KaBus {

// A parameter as a direct call checks its argument: by the type's identity first on Qt 6, which
// QVariant::metaType() gives at once, by id on Qt 5, which has nothing else.
struct Parameter
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QMetaType type;
#else
    int type = QMetaType::UnknownType;
#endif
    bool takesVariant = false; // declared QVariant: it takes the argument variant itself

    Parameter(const QMetaMethod &method, int index);
    bool isHeldBy(const QVariant &value) const
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        return value.metaType() == type;
#else
        return value.userType() == type;
#endif
    }
};

// One method of the class (or of a base class other than QObject).
struct IndexedMethod
{
    // The most parameters a direct call takes: its argument vector lives in the caller's frame.
    static constexpr int MaxDirectParameters = 9;

    QMetaMethod metaMethod;
    int methodIndex = -1;
    int parameterCount = 0;
    // types[0] is the return type, types[1 + i] the type of parameter i: an id, or UnknownType
    // where the meta-type system could not name the type when the index was built.
    const uint *types = nullptr;
    const Parameter *parameters = nullptr;
    // The meta-type system names every type, and there are at most MaxDirectParameters.
    bool direct = false;

    // Fills arguments[0, parameterCount) with the storage of args when a direct call can take
    // them as they are, and says whether it can: args are enough, and each holds exactly its
    // parameter's type. Anything else, a conversion or a failure, is for the general road.
    bool takesExactly(const QList<QVariant> &args, void **arguments) const
    {
        if (!direct || parameterCount > args.size())
            return false;
        for (int i = 0; i < parameterCount; ++i) {
            const QVariant &value = args.at(i);
            if (parameters[i].takesVariant)
                arguments[i] = const_cast<QVariant *>(&value);
            else if (parameters[i].isHeldBy(value))
                arguments[i] = const_cast<void *>(value.constData());
            else
                return false;
        }
        return true;
    }
};

class MethodIndex
{
public:
    // The index of mo for this thread, built on first use; null only while the thread is ending.
    static const MethodIndex *of(const QMetaObject *mo)
    {
        Cache *cache = threadCache;
        if (Q_LIKELY(cache && cache->generation == generation.load(std::memory_order_relaxed))) {
            const MethodIndex *index = cache->recent[slotOf(mo)];
            if (Q_LIKELY(index && index->describes(mo)))
                return index;
        }
        return find(mo);
    }

    // The method called name (NUL-terminated) with the highest index, or null.
    const IndexedMethod *method(const char *name) const
    {
        // A call site calls the same method again and again: the name found last is tried before
        // the name is hashed. Compared by its bytes, as a caller may reuse its buffer for another name.
        if (Q_LIKELY(lastFound && sameName(lastName, name)))
            return lastFound;
        return lookUp(name);
    }
    // method's entry, or null when method is not one of this class's own or inherited methods.
    const IndexedMethod *method(const QMetaMethod &method) const
    {
        const size_t position = size_t(method.methodIndex() - firstIndex);
        if (position >= methods.size() || !(methods[position].metaMethod == method))
            return nullptr;
        return &methods[position];
    }

    // Every thread drops its indexes before its next call: the bus unloaded a plug-in.
    static void forgetAll() { generation.fetch_add(1, std::memory_order_relaxed); }

    explicit MethodIndex(const QMetaObject *mo);
    MethodIndex(const MethodIndex &) = delete;
    MethodIndex &operator=(const MethodIndex &) = delete;

private:
    static constexpr int RecentSlots = 64;
    // A thread's indexes; recent holds the last one used of each slot, all owns them.
    struct Cache
    {
        uint generation = 0;
        const MethodIndex *recent[RecentSlots] = {};
        std::vector<MethodIndex *> all;
    };

    static bool sameName(const char *a, const char *b)
    {
        for (; *a == *b; ++a, ++b) {
            if (!*a)
                return true;
        }
        return false;
    }
    const IndexedMethod *lookUp(const char *name) const;

    static size_t slotOf(const QMetaObject *mo) { return (quintptr(mo) >> 4) % RecentSlots; }
    static const MethodIndex *find(const QMetaObject *mo);
    static Cache *endedCache();

    // The identity of the meta-object's tables, never their contents.
    bool describes(const QMetaObject *mo) const
    {
        return metaObject == mo && data == mo->d.data && strings == mo->d.stringdata && super == mo->superClass();
    }

    struct Name
    {
        uint hash;
        int position; // in methods, -1 for an empty slot
    };

    const QMetaObject *metaObject;
    const void *data;
    const void *strings;
    const QMetaObject *super;
    int firstIndex;
    std::vector<IndexedMethod> methods; // by methodIndex - firstIndex
    std::vector<uint> typeIds;
    std::vector<Parameter> parameters;
    std::vector<int> nameAt;            // beside methods: where each name starts in namePool
    QByteArray namePool;                // every name, each ended by a NUL
    std::vector<Name> table;            // open addressing, a power of two long
    uint mask = 0;
    // The name method() found last and its method; the index is this thread's alone.
    mutable const char *lastName = nullptr;
    mutable const IndexedMethod *lastFound = nullptr;

    static inline std::atomic<uint> generation{0};
    // A plain pointer with a constant initializer, read without a TLS guard (see lastCallError).
#if defined(__GNUC__) && defined(__ELF__)
    static inline thread_local Cache *threadCache __attribute__((tls_model("initial-exec"))) = nullptr;
#else
    static inline thread_local Cache *threadCache = nullptr;
#endif
};

} // namespace KaBus

#endif // KABUSMETHODINDEX_P_H
