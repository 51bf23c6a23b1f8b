#ifndef KABUSMESSAGELOG_H
#define KABUSMESSAGELOG_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects every message written through Qt's message handler while it lives, so that a test
// can check an exact text, and check silence where the bus must say nothing.
class MessageLog
{
public:
    MessageLog() { previous = qInstallMessageHandler(&MessageLog::handle); current() = this; }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList criticals;
    QStringList others;

private:
    static MessageLog *&current()
    {
        static MessageLog *log = nullptr;
        return log;
    }
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (MessageLog *log = current())
            (type == QtCriticalMsg ? log->criticals : log->others).append(text);
    }

    QtMessageHandler previous = nullptr;
};

#endif // KABUSMESSAGELOG_H
