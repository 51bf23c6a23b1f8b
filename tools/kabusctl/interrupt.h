#ifndef KABUSCTL_INTERRUPT_H
#define KABUSCTL_INTERRUPT_H

#include <QtCore/QString>

class QObject;

// Makes SIGINT and SIGTERM quit the event loop of the application, through an object that owner
// owns; false, with *error, when it cannot. Where there are no POSIX signals it does nothing and
// the process is ended from outside.
bool quitOnSignals(QObject *owner, QString *error);

#endif // KABUSCTL_INTERRUPT_H
