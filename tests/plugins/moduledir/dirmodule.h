#ifndef DIRMODULE_H
#define DIRMODULE_H

// The modules of the test folder: each registers its services, each exposing "echo", whose echo()
// answers "<module>:<text>", so that a test sees which file answered a call. Each leaves a mark when
// its file is loaded (a static initialiser, run by the dynamic loader before any Qt code) and when
// it is initialised, as dynamic properties of the application object.

#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <utility>

namespace DirModuleRecords {

inline QStringList read(const char *what)
{
    return QCoreApplication::instance()->property(what).toStringList();
}

inline int append(const char *what, const char *module)
{
    QStringList list = read(what);
    list.append(QLatin1String(module));
    QCoreApplication::instance()->setProperty(what, list);
    return 0;
}

constexpr char Loaded[] = "dirmodule.loaded";
constexpr char Initialized[] = "dirmodule.initialized";

} // namespace DirModuleRecords

#define DIRMODULE_MARK_LOAD(module) \
    static const int dirModuleLoadMark = DirModuleRecords::append(DirModuleRecords::Loaded, module)

class DirModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_INTERFACES(KaBusServicePlugin)

public:
    DirModule(const char *module, const QStringList &services)
        : m_module(module)
        , m_services(services)
    {
    }

    bool initialize() override
    {
        DirModuleRecords::append(DirModuleRecords::Initialized, m_module);
        for (const QString &service : std::as_const(m_services))
            kaBus()->addService(service)->registerInterface(QStringLiteral("echo"), this);
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const
    {
        return QLatin1String(m_module) + QLatin1Char(':') + text;
    }

private:
    const char *m_module;
    QStringList m_services;
};

#endif // DIRMODULE_H
