#ifndef KABUSCTL_QUIETMESSAGES_H
#define KABUSCTL_QUIETMESSAGES_H

#include <QtCore/QtGlobal>

#include <cstring>

// Drops Qt's messages while it lives. Only for short questions to Qt or to the bus whose
// failure kabusctl reports in its own words, so that the reason is not printed twice; never
// around code of a module, whose messages are the user's to see. The bus's own logging
// categories ("kabus.*") get through: they print only what the user asked for with
// QT_LOGGING_RULES.
class QuietMessages
{
public:
    QuietMessages()
        : previous(qInstallMessageHandler(drop))
    {
        if (previous != drop)
            passOn = previous;
    }
    ~QuietMessages() { qInstallMessageHandler(previous); }
    QuietMessages(const QuietMessages &) = delete;
    QuietMessages &operator=(const QuietMessages &) = delete;

private:
    static void drop(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (passOn && context.category && std::strncmp(context.category, "kabus.", 6) == 0)
            passOn(type, context, text);
    }

    // The handler in place before the outermost silencer, which the bus's messages go to.
    static inline QtMessageHandler passOn = nullptr;
    QtMessageHandler previous;
};

#endif // KABUSCTL_QUIETMESSAGES_H
