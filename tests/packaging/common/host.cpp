// The host of the consumer projects: knows the greeter only by its module file and its names.
// Exits with 0 when both calls reached the module and came back with the right results.
#include <kabusinterface.h>
#include <kabusserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>

#include <cstdio>

#ifndef GREETER_MODULE
#error "GREETER_MODULE must name the greeter module's file"
#endif

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    kaBus()->registerModule(QStringLiteral("greeter"), QStringLiteral(GREETER_MODULE));

    KaBusInterface greeter(QStringLiteral("greeter"), QStringLiteral("greeter"));
    const QVariant greeting = greeter.call("greet", {QVariant(QStringLiteral("consumer"))});
    const QVariant doubled = kaBus()->directCall(QStringLiteral("greeter"), QStringLiteral("greeter"), "twice",
                                                 {QVariant(21)});
    kaBus()->close();

    bool ok = true;
    if (greeting != QVariant(QStringLiteral("hello, consumer"))) {
        std::fprintf(stderr, "host: greet gave '%s'\n", qPrintable(greeting.toString()));
        ok = false;
    }
    if (doubled != QVariant(42)) {
        std::fprintf(stderr, "host: twice gave '%s'\n", qPrintable(doubled.toString()));
        ok = false;
    }
    if (!ok)
        return 1;
    std::puts("host: the module answered through the bus");
    return 0;
}
