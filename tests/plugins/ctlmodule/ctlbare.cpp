// A well-formed Qt plug-in whose root object does not implement the service module interface.
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

class CtlBare : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.kabus.test.NotAServiceModule/1.0")
};

#include "ctlbare.moc"
