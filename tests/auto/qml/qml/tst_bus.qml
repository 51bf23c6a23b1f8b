import QtQuick 2.12
import QtTest 1.2
import KaBus 1.0

TestCase {
    name: "Bus"

    property int namesChanged: 0
    property var names: Bus.serviceNames
    onNamesChanged: namesChanged++

    function test_serviceNames() {
        verify(Bus.serviceNames.indexOf("test") >= 0)
        var before = namesChanged
        harness.addService("listed")
        verify(names.indexOf("listed") >= 0)
        harness.removeService("listed")
        verify(names.indexOf("listed") < 0)
        compare(namesChanged, before + 2)
    }

    function test_loadModule_data() {
        return [
            { tag: "loads", name: "ctl", loaded: true },
            { tag: "nothing registered", name: "nowhere", loaded: false },
            { tag: "file missing", name: "missing", loaded: false },
        ]
    }

    function test_loadModule(data) {
        compare(Bus.loadModule(data.name), data.loaded)
        compare(Bus.serviceNames.indexOf(data.name) >= 0, data.loaded)
    }

    function test_emitSignalMessage_data() {
        return [
            { tag: "no array", args: undefined, heard: [] },
            { tag: "whole and fraction", args: [1, 1.5], heard: [1, 1.5] },
            { tag: "not an array", args: "x", heard: null },
        ]
    }

    function test_emitSignalMessage(data) {
        var heard = null
        var made = Qt.createQmlObject('import KaBus 1.0; BusSubscription { service: "bus"; signalName: "ping" }', this, "made")
        made.received.connect(function(args) { heard = args })
        if (data.heard === null)
            ignoreWarning(/emitSignalMessage\(\): the arguments must be an array, not "x"/)
        Bus.emitSignalMessage("bus", "ping", data.args)
        compare(heard, data.heard)
        made.destroy()
    }

    function test_errorName() {
        compare(Bus.errorName(0), "NoError")
        compare(Bus.errorName(1), "NoSuchService")
        compare(Bus.errorName(-1), "")
    }
}
