// A module that rewords every reason of the bus while it is loaded, and creates no service: what
// the bus says changes, what its users decide must not.
#include <kabusserviceplugin.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>

namespace {

// Keeps only the placeholders of a reason: "%1 was loaded but created no service %2" becomes
// "reworded: %1 %2", so that every fact stays and no phrase does.
class Rewording : public QTranslator
{
public:
    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "KaBusServer") != 0)
            return QString();
        QString reworded = QStringLiteral("reworded:");
        const QString source = QString::fromUtf8(sourceText);
        for (int i = 0; i + 1 < source.size(); ++i) {
            if (source.at(i) == QLatin1Char('%') && source.at(i + 1).isDigit())
                reworded += QStringLiteral(" %") + source.at(i + 1);
        }
        return reworded;
    }
};

} // namespace

class RewordingModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    // The translator's code is this plug-in's: it leaves with the root object, before the unload.
    ~RewordingModule() override { QCoreApplication::removeTranslator(&rewording); }

    bool initialize() override { return QCoreApplication::installTranslator(&rewording); }

private:
    Rewording rewording;
};

#include "rewording.moc"
