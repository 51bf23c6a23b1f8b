import QtQuick 2.12
import QtTest 1.2
import KaBus 1.0

TestCase {
    name: "BusSubscription"

    property var heard: []

    BusSubscription {
        id: subscription
        service: "player"
        signalName: "trackChanged"
        onReceived: function(args) { heard.push(args) }
    }

    function init() {
        heard = []
        subscription.enabled = true
        subscription.signalName = "trackChanged"
    }

    function test_received_data() {
        return [
            { tag: "no arguments", args: [], heard: [[]] },
            { tag: "a number and a string", args: [3, "song"], heard: [[3, "song"]] },
            { tag: "a list and a map", args: [[1, 2], {"a": "b"}], heard: [[[1, 2], {"a": "b"}]] },
            { tag: "other name", name: "stopped", args: [1], heard: [] },
            { tag: "other service", service: "radio", args: [1], heard: [] },
        ]
    }

    function test_received(data) {
        Bus.emitSignalMessage(data.service || "player", data.name || "trackChanged", data.args)
        compare(heard, data.heard)
    }

    function test_enabled() {
        compare(subscription.enabled, true)
        subscription.enabled = false
        Bus.emitSignalMessage("player", "trackChanged", [1])
        compare(heard.length, 0)
        subscription.enabled = true
        Bus.emitSignalMessage("player", "trackChanged", [2])
        compare(heard, [[2]])
    }

    function test_renamed() {
        subscription.signalName = "stopped"
        Bus.emitSignalMessage("player", "trackChanged", [1])
        Bus.emitSignalMessage("player", "stopped", [2])
        compare(heard, [[2]])
    }

    function test_postedFromTheHost() {
        harness.postMessage("player", "trackChanged", 9)
        compare(heard.length, 0)
        tryCompare(heard, "length", 1)
        compare(heard[0], [9])
    }

    function test_destroyedWhileSubscribed() {
        var made = Qt.createQmlObject('import KaBus 1.0; BusSubscription { service: "player"; signalName: "trackChanged" }',
                                      subscription, "made")
        made.destroy()
        wait(0)
        Bus.emitSignalMessage("player", "trackChanged", [4])
        compare(heard, [[4]])
    }
}
