#ifndef KABUS_BENCHOBJECTS_H
#define KABUS_BENCHOBJECTS_H

// The objects the benchmarks call. add() is declared first in both calculator classes, so it has
// the lowest method index and a by-name lookup that scans downward passes every other method.

#include <kabusserver.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QVariant>

class SmallCalculator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int volume MEMBER volume)
    Q_PROPERTY(QString label MEMBER label)

public:
    int volume = 5;
    QString label;

public Q_SLOTS:
    virtual int add(int a, int b) { return a + b; }
    int subtract(int a, int b) { return a - b; }
    int multiply(int a, int b) { return a * b; }
    int negate(int a) { return -a; }
    void reset() { }
};

// Nine arguments of types that a QVariant stores inline: the most a call passes without the
// argument vector leaving the stack.
class WideCalculator : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    double sum(int a, double b, bool c, qlonglong d, uint e, float f, int g, double h, bool i)
    {
        return a + b + (c ? 1 : 0) + double(d) + e + double(f) + g + h + (i ? 1 : 0);
    }
};

class LargeCalculator : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    virtual int add(int a, int b) { return a + b; }
    void slot01() { }
    void slot02() { }
    void slot03() { }
    void slot04() { }
    void slot05() { }
    void slot06() { }
    void slot07() { }
    void slot08() { }
    void slot09() { }
    void slot10() { }
    void slot11() { }
    void slot12() { }
    void slot13() { }
    void slot14() { }
    void slot15() { }
    void slot16() { }
    void slot17() { }
    void slot18() { }
    void slot19() { }
    void slot20() { }
    void slot21() { }
    void slot22() { }
    void slot23() { }
    void slot24() { }
    void slot25() { }
    void slot26() { }
    void slot27() { }
    void slot28() { }
    void slot29() { }
    void slot30() { }
    void slot31() { }
    void slot32() { }
    void slot33() { }
    void slot34() { }
    void slot35() { }
    void slot36() { }
    void slot37() { }
    void slot38() { }
    void slot39() { }
    void slot40() { }
    void slot41() { }
    void slot42() { }
    void slot43() { }
    void slot44() { }
    void slot45() { }
    void slot46() { }
    void slot47() { }
    void slot48() { }
    void slot49() { }
    void slot50() { }
    void slot51() { }
    void slot52() { }
    void slot53() { }
    void slot54() { }
    void slot55() { }
    void slot56() { }
    void slot57() { }
    void slot58() { }
    void slot59() { }
};

// A class as an application would write it: short verbs, add() declared first.
class Arithmetic : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    int sub(int a, int b) { return a - b; }
    int mul(int a, int b) { return a * b; }
    int div(int a, int b) { return b ? a / b : 0; }
    int neg(int a) { return -a; }
};

// 60 methods whose names all have the length of "add", most of them its first letter too: a
// by-name scan can reject none of them on length alone.
class SameLengthNames : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    void a01() { }
    void a02() { }
    void a03() { }
    void a04() { }
    void a05() { }
    void a06() { }
    void a07() { }
    void a08() { }
    void a09() { }
    void a10() { }
    void a11() { }
    void a12() { }
    void a13() { }
    void a14() { }
    void a15() { }
    void a16() { }
    void a17() { }
    void a18() { }
    void a19() { }
    void a20() { }
    void a21() { }
    void a22() { }
    void a23() { }
    void a24() { }
    void a25() { }
    void a26() { }
    void a27() { }
    void a28() { }
    void a29() { }
    void a30() { }
    void a31() { }
    void a32() { }
    void a33() { }
    void a34() { }
    void a35() { }
    void a36() { }
    void a37() { }
    void a38() { }
    void a39() { }
    void a40() { }
    void a41() { }
    void a42() { }
    void a43() { }
    void a44() { }
    void a45() { }
    void a46() { }
    void a47() { }
    void a48() { }
    void a49() { }
    void a50() { }
    void a51() { }
    void a52() { }
    void a53() { }
    void a54() { }
    void a55() { }
    void a56() { }
    void a57() { }
    void a58() { }
    void a59() { }
};

class Emitter : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void fired(const QVariantList &args);
    void pair(int a, int b);
};

class Receiver : public QObject
{
    Q_OBJECT

public:
    int received = 0;

public Q_SLOTS:
    void onFired(const QVariantList &args) { received += args.size(); }
    void onMessage(int value) { received += value; }
    void onPair(int a, int b) { received += a + b; }
};

// Passes a Qt signal on as a signal message, written by hand: what KaBusService::relaySignals() spares.
class Forwarder : public QObject
{
    Q_OBJECT

public:
    KaBusServer *bus = nullptr;
    QString service;
    QString signal;

public Q_SLOTS:
    void onPair(int a, int b) { bus->emitSignalMessage(service, signal, {QVariant(a), QVariant(b)}); }
};

#endif // KABUS_BENCHOBJECTS_H
