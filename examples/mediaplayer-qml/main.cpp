// The media player's QML face: the mixer's volume, its channels and the last message heard.
//
// usage: mediaplayer-qml [MODULE-FOLDER] [--screenshot FILE]
//
// The window is QML alone (main.qml), which reaches the audio service through the KaBus QML
// module; this host only registers the module folder, as the console host does. With
// --screenshot it saves the window to FILE once the first track has started, and quits; it exits
// with 1 when the mixer's message did not come or the QML gave a warning.
#include <kabusserver.h>

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlError>
#include <QtQuick/QQuickWindow>

#include <cstdio>

namespace {

// Saves the window once its "lastMessage" has changed (the first track started and the mixer
// answered), or after ten seconds whatever it shows, then ends the event loop with whether the
// message came and the file was written.
void saveWhenPlaying(QQuickWindow *window, const QString &file)
{
    auto *poll = new QTimer(window);
    const QVariant before = window->property("lastMessage");
    QObject::connect(poll, &QTimer::timeout, window, [window, file, poll, before, waited = 0]() mutable {
        const bool heard = window->property("lastMessage") != before;
        if (!heard && ++waited < 100)
            return;
        poll->stop();
        QImage image = window->grabWindow();
        // Qt 5's software renderer grabs from the backing store, which the offscreen platform
        // cannot hand over as an image; its screen grabs the window instead.
        if (image.isNull() && window->screen())
            image = window->screen()->grabWindow(window->winId()).toImage();
        if (!image.save(file)) {
            std::fprintf(stderr, "mediaplayer-qml: cannot write %s\n", qPrintable(file));
            QCoreApplication::exit(1);
            return;
        }
        std::printf("mediaplayer-qml: saved the window (%dx%d) to %s\n", image.width(), image.height(),
                    qPrintable(QFileInfo(file).absoluteFilePath()));
        std::fflush(stdout);
        if (!heard)
            std::fprintf(stderr, "mediaplayer-qml: no signal message came in ten seconds\n");
        QCoreApplication::exit(heard ? 0 : 1);
    });
    poll->start(100);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QString screenshot;
    const int screenshotAt = args.indexOf(QStringLiteral("--screenshot"));
    if (screenshotAt >= 0) {
        screenshot = args.value(screenshotAt + 1);
        args.erase(args.begin() + screenshotAt, args.begin() + qMin(screenshotAt + 2, int(args.size())));
    }
    const QString moduleDir = !args.isEmpty() ? QFileInfo(args.first()).absoluteFilePath() : QStringLiteral(MODULE_DIR);
    kaBus()->registerModuleDirectory(moduleDir);

    int status = 1;
    {
        // The engine and its objects go before the bus closes: they hold proxies and subscriptions.
        QQmlApplicationEngine engine;
        int warnings = 0;
        QObject::connect(&engine, &QQmlEngine::warnings, &engine,
                         [&warnings](const QList<QQmlError> &list) { warnings += int(list.size()); });
        engine.addImportPath(QStringLiteral(KABUS_QML_IMPORT_DIR));
        engine.load(QUrl(QStringLiteral("qrc:/mediaplayer/main.qml")));
        auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        if (window) {
            if (!screenshot.isEmpty())
                saveWhenPlaying(window, screenshot);
            status = app.exec();
            // A picture of a face whose script went wrong is no picture of the example.
            if (!screenshot.isEmpty() && status == 0 && warnings > 0) {
                std::fprintf(stderr, "mediaplayer-qml: the QML gave %d warnings\n", warnings);
                status = 1;
            }
        } else {
            std::fprintf(stderr, "mediaplayer-qml: main.qml did not load\n");
        }
    }
    kaBus()->close();
    return status;
}
