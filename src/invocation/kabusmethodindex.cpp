// Method invocation: the per-class index of methods by name, and each thread's table of them.
#include "kabusmethodindex_p.h"

#include <QtCore/QObject>

#include <algorithm>
#include <utility>

namespace KaBus {

namespace {

// Classes a thread keeps indexes of; past that it starts afresh, so that objects that each bring
// their own dynamic meta-object cannot make the table grow without end.
constexpr size_t MaxIndexes = 256;

// FNV-1a of a NUL-terminated name.
uint hashName(const char *name)
{
    uint hash = 2166136261u;
    for (; *name; ++name)
        hash = (hash ^ uchar(*name)) * 16777619u;
    return hash;
}

} // namespace

Parameter::Parameter(const QMetaMethod &method, int index)
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    : type(method.parameterMetaType(index))
#else
    : type(method.parameterType(index))
#endif
    , takesVariant(method.parameterType(index) == QMetaType::QVariant)
{
}

// What a thread's table becomes once the thread is ending: it stays empty, and calls scan the
// class. Never destroyed, as calls may come from destructors that run after every other.
MethodIndex::Cache *MethodIndex::endedCache()
{
    static Cache *const ended = new Cache;
    return ended;
}

MethodIndex::MethodIndex(const QMetaObject *mo)
    : metaObject(mo)
    , data(mo->d.data)
    , strings(mo->d.stringdata)
    , super(mo->superClass())
    , firstIndex(QObject::staticMetaObject.methodCount())
{
    const int count = std::max(mo->methodCount() - firstIndex, 0);
    methods.resize(size_t(count));
    nameAt.resize(size_t(count));
    std::vector<int> typesAt(static_cast<size_t>(count));
    std::vector<int> parametersAt(static_cast<size_t>(count));
    for (int position = 0; position < count; ++position) {
        IndexedMethod &entry = methods[size_t(position)];
        entry.metaMethod = mo->method(firstIndex + position);
        entry.methodIndex = firstIndex + position;
        entry.parameterCount = entry.metaMethod.parameterCount();
        // Copied: a dynamic meta-object's strings may go before the index notices.
        nameAt[size_t(position)] = int(namePool.size());
        namePool.append(entry.metaMethod.name()).append('\0');
        typesAt[size_t(position)] = int(typeIds.size());
        parametersAt[size_t(position)] = int(parameters.size());
        typeIds.push_back(uint(entry.metaMethod.returnType()));
        entry.direct = entry.parameterCount <= IndexedMethod::MaxDirectParameters
            && typeIds.back() != QMetaType::UnknownType;
        for (int i = 0; i < entry.parameterCount; ++i) {
            typeIds.push_back(uint(entry.metaMethod.parameterType(i)));
            parameters.emplace_back(entry.metaMethod, i);
            entry.direct = entry.direct && typeIds.back() != QMetaType::UnknownType;
        }
    }
    for (int position = 0; position < count; ++position) {
        methods[size_t(position)].types = typeIds.data() + typesAt[size_t(position)];
        methods[size_t(position)].parameters = parameters.data() + parametersAt[size_t(position)];
    }

    // At most half full, so that a probe ends soon on a name the class lacks.
    size_t size = 8;
    while (size < 2 * size_t(count))
        size *= 2;
    table.assign(size, Name{0, -1});
    mask = uint(size - 1);
    // From the highest index down, so that the first method of a name to take a slot is the one
    // that hides the others.
    for (int position = count - 1; position >= 0; --position) {
        const char *name = namePool.constData() + nameAt[size_t(position)];
        const uint hash = hashName(name);
        uint slot = hash & mask;
        while (table[slot].position >= 0
               && !(table[slot].hash == hash && sameName(namePool.constData() + nameAt[size_t(table[slot].position)], name)))
            slot = (slot + 1) & mask;
        if (table[slot].position < 0)
            table[slot] = Name{hash, position};
    }
}

const IndexedMethod *MethodIndex::lookUp(const char *name) const
{
    const uint hash = hashName(name);
    for (uint slot = hash & mask;; slot = (slot + 1) & mask) {
        const Name &candidate = table[slot];
        if (candidate.position < 0)
            return nullptr;
        const char *candidateName = namePool.constData() + nameAt[size_t(candidate.position)];
        if (candidate.hash == hash && sameName(candidateName, name)) {
            lastName = candidateName;
            return lastFound = &methods[size_t(candidate.position)];
        }
    }
}

const MethodIndex *MethodIndex::find(const QMetaObject *mo)
{
    // Frees the thread's indexes when the thread ends; constructed on the thread's first call.
    struct Reaper
    {
        ~Reaper()
        {
            Cache *cache = std::exchange(threadCache, endedCache());
            if (cache) {
                for (MethodIndex *index : cache->all)
                    delete index;
                delete cache;
            }
        }
    };
    static thread_local Reaper reaper;

    Cache *cache = threadCache;
    if (!mo || cache == endedCache())
        return nullptr;
    if (!cache) {
        (void)&reaper;
        cache = threadCache = new Cache;
        cache->generation = generation.load(std::memory_order_relaxed);
    }
    const uint current = generation.load(std::memory_order_relaxed);
    if (cache->generation != current || cache->all.size() >= MaxIndexes) {
        for (MethodIndex *index : cache->all)
            delete index;
        cache->all.clear();
        std::fill(std::begin(cache->recent), std::end(cache->recent), nullptr);
        cache->generation = current;
    }

    const MethodIndex *&recent = cache->recent[slotOf(mo)];
    auto found = std::find_if(cache->all.begin(), cache->all.end(), [mo](const MethodIndex *index) { return index->describes(mo); });
    if (found != cache->all.end())
        return recent = *found;
    // An index of the same meta-object built from other tables describes nothing any more.
    cache->all.erase(std::remove_if(cache->all.begin(), cache->all.end(),
                                    [mo](const MethodIndex *index) {
                                        if (index->metaObject != mo)
                                            return false;
                                        delete index;
                                        return true;
                                    }),
                     cache->all.end());
    cache->all.push_back(new MethodIndex(mo));
    return recent = cache->all.back();
}

} // namespace KaBus
