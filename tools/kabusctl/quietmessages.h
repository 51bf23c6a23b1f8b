#ifndef KABUSCTL_QUIETMESSAGES_H
#define KABUSCTL_QUIETMESSAGES_H

#include <QtCore/QtGlobal>

// Drops every Qt message while it lives. Only for short questions to Qt or to the bus whose
// failure kabusctl reports in its own words, so that the reason is not printed twice; never
// around code of a module, whose messages are the user's to see.
class QuietMessages
{
public:
    QuietMessages()
        : previous(qInstallMessageHandler(drop))
    {
    }
    ~QuietMessages() { qInstallMessageHandler(previous); }
    QuietMessages(const QuietMessages &) = delete;
    QuietMessages &operator=(const QuietMessages &) = delete;

private:
    static void drop(QtMsgType, const QMessageLogContext &, const QString &) {}

    QtMessageHandler previous;
};

#endif // KABUSCTL_QUIETMESSAGES_H
