// The media player's face: every value on it comes from the bus, through the KaBus types alone.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import KaBus 1.0

ApplicationWindow {
    id: window
    width: 420
    // As tall as its content, which the styles of Qt 5 and 6 draw at different sizes.
    height: content.implicitHeight + 2 * content.anchors.margins
    visible: true
    title: "kabus media player"

    property var channels: []
    property string nowPlaying: ""
    property string lastMessage: "none yet"
    property string mixerState: "not loaded"

    BusInterface {
        id: mixer
        service: "audio"
        interfaceName: "mixer"
    }

    BusSubscription {
        service: "audio"
        signalName: "volumeChanged"
        onReceived: function (args) { window.lastMessage = "audio/volumeChanged(" + args.join(", ") + ")" }
    }

    BusServiceWatcher {
        service: "audio"
        onServiceRegistered: function (name) { window.mixerState = "\"" + name + "\" is on the bus" }
        onServiceUnregistered: function (name) { window.mixerState = "\"" + name + "\" has left the bus" }
    }

    function play(title) {
        window.nowPlaying = title
        Bus.emitSignalMessage("player", "trackChanged", [title])
    }

    // The first call loads the mixer's module; the first track starts once it is there, since
    // the mixer subscribes to player/trackChanged when it loads.
    Component.onCompleted: mixer.asyncCall("channels", [], function (result, error, errorString) {
        if (error !== 0) {
            window.mixerState = errorString
            return
        }
        window.channels = result
        play("Blue in Green")
    })

    Column {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Label {
            text: "Now playing: " + (window.nowPlaying || "nothing")
            font.bold: true
        }

        Label { text: "Mixer: " + window.mixerState + ", volume " + Math.round(slider.value) }

        Slider {
            id: slider
            width: parent.width
            from: 0
            to: 100
            stepSize: 1
            // Follows the mixer's property through its NOTIFY signal; a move writes it back.
            value: mixer.properties.volume !== undefined ? mixer.properties.volume : 0
            onMoved: mixer.properties.volume = value
        }

        Label { text: "Channels" }

        Repeater {
            model: window.channels
            delegate: Label {
                leftPadding: 12
                text: "\u2022 " + modelData
            }
        }

        Button {
            text: "Next track"
            onClicked: window.play(window.nowPlaying === "So What" ? "Blue in Green" : "So What")
        }

        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Last message: " + window.lastMessage
        }

        Label {
            color: "gray"
            text: "Services on the bus: " + Bus.serviceNames.join(", ")
        }
    }
}
