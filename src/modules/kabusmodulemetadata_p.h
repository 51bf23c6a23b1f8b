#ifndef KABUSMODULEMETADATA_P_H
#define KABUSMODULEMETADATA_P_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace KaBus {

// What a module says of itself in the "KaBus" object of its plug-in metadata.
struct ModuleDeclaration
{
    QStringList services;
    QString version;
    QString description;
};

// The one reader of that metadata (QPluginLoader::metaData()), for a folder scan and for the check
// of a loaded module alike. It is strict: a plug-in of this Qt and of the service interface, whose
// "KaBus" object has a non-empty "Services" list of non-empty names. Anything else declares
// nothing, and *why says what is wrong.
bool readModuleDeclaration(const QJsonObject &metaData, ModuleDeclaration *declaration, QString *why);

} // namespace KaBus

#endif // KABUSMODULEMETADATA_P_H
