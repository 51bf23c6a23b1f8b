// Service modules: a folder of modules registered at once, from the metadata they embed.
#include <kabusserver.h>

#include <kabusserviceplugin.h>

#include "invocation/kabuscallerror_p.h"
#include "modules/kabusmodulemetadata_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPluginLoader>
#include <QtCore/QSet>

#include <utility>

namespace {

void skip(const QString &fileName, const QString &reason)
{
    qCInfo(KaBus::lcCalls).noquote() << QStringLiteral("module folder: skipped %1: %2").arg(fileName, reason);
}

} // namespace

// Only the metadata is read: QPluginLoader::metaData() finds it in the file without handing the
// file to the dynamic loader, so no static initialiser of the plug-in runs.
bool KaBus::readModuleDeclaration(const QJsonObject &metaData, ModuleDeclaration *declaration, QString *why)
{
    if (metaData.isEmpty()) {
        *why = QStringLiteral("not a Qt plug-in, or one that this Qt refuses");
        return false;
    }
    const int qtVersion = metaData.value(QLatin1String("version")).toInt();
    if ((qtVersion >> 16) != QT_VERSION_MAJOR) {
        *why = QStringLiteral("built against Qt %1, not Qt %2").arg(qtVersion >> 16).arg(QT_VERSION_MAJOR);
        return false;
    }
#if defined(Q_OS_WIN)
    // Only there does Qt refuse a debug plug-in in a release application and the other way round:
    // each build kind has its own C runtime.
    if (metaData.value(QLatin1String("debug")).toBool() != QLibraryInfo::isDebugBuild()) {
        *why = QStringLiteral("a %1 build in a %2 application")
                   .arg(QLatin1String(QLibraryInfo::isDebugBuild() ? "release" : "debug"),
                        QLatin1String(QLibraryInfo::isDebugBuild() ? "debug" : "release"));
        return false;
    }
#endif
    const QString iid = metaData.value(QLatin1String("IID")).toString();
    if (iid != QLatin1String(KaBusServicePlugin_iid)) {
        *why = QStringLiteral("interface id %1, not %2").arg(iid, QLatin1String(KaBusServicePlugin_iid));
        return false;
    }
    const QJsonValue kabus = metaData.value(QLatin1String("MetaData")).toObject().value(QLatin1String("KaBus"));
    if (!kabus.isObject()) {
        *why = QStringLiteral("no \"KaBus\" object in its metadata");
        return false;
    }
    const QJsonObject object = kabus.toObject();
    const QJsonValue services = object.value(QLatin1String("Services"));
    const QJsonArray array = services.toArray();
    if (!services.isArray() || array.isEmpty()) {
        *why = QStringLiteral("\"KaBus\" has no \"Services\" list");
        return false;
    }
    declaration->services.clear();
    for (const QJsonValue &service : array) {
        if (!service.isString() || service.toString().isEmpty()) {
            *why = QStringLiteral("\"Services\" holds something other than service names");
            return false;
        }
        declaration->services.append(service.toString());
    }
    declaration->version = object.value(QLatin1String("Version")).toString();
    declaration->description = object.value(QLatin1String("Description")).toString();
    return true;
}

QStringList KaBusServer::registerModuleDirectory(const QString &path)
{
    // QDir takes an empty path for the working directory, which nobody named here.
    const QDir dir(path);
    if (path.isEmpty() || !dir.exists() || !dir.isReadable())
        return {};

    // Broken and looping links are listed (QDir::System) only to say why they are skipped; a link
    // to a folder is not a file and is never entered.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList registered;
    QSet<QString> seenFiles;
    for (const QFileInfo &entry : entries) {
        const QString fileName = entry.absoluteFilePath();
        // isFile() follows a link through to its end, and fails on a loop (the system stops it);
        // a fifo or socket would block the read, so only regular files are read.
        if (!entry.isFile()) {
            skip(fileName, entry.isSymLink() ? QStringLiteral("a link that leads to no file")
                                             : QStringLiteral("not a regular file"));
            continue;
        }
        // A link beside its target would register the same module twice.
        const QString canonical = entry.canonicalFilePath();
        if (seenFiles.contains(canonical)) {
            skip(fileName, QStringLiteral("the same file as one registered already"));
            continue;
        }

        KaBus::ModuleDeclaration declaration;
        QString why;
        if (!KaBus::readModuleDeclaration(QPluginLoader(fileName).metaData(), &declaration, &why)) {
            skip(fileName, why);
            continue;
        }
        seenFiles.insert(canonical);
        for (const QString &service : std::as_const(declaration.services)) {
            const int earlier = findModule(service);
            if (earlier >= 0) {
                qCInfo(KaBus::lcCalls).noquote()
                    << QStringLiteral("module folder: %1 declares %2, which %3 provides already")
                           .arg(fileName, service, modules.at(earlier).fileName);
            }
            modules.append(ModuleEntry{service, fileName, nullptr, declaration.version, declaration.description,
                                       declaration.services});
            if (!registered.contains(service))
                registered.append(service);
        }
    }
    return registered;
}
