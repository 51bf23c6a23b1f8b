import QtQuick 2.12
import QtTest 1.2
import KaBus 1.0

TestCase {
    name: "BusServiceWatcher"

    property var events: []
    property var everyEvents: []

    BusServiceWatcher {
        id: one
        service: "watched"
        onServiceRegistered: function(name) { events.push("one+" + name) }
        onServiceUnregistered: function(name) { events.push("one-" + name) }
    }
    BusServiceWatcher {
        id: every
        onServiceRegistered: function(name) { everyEvents.push("every+" + name) }
        onServiceUnregistered: function(name) { everyEvents.push("every-" + name) }
    }

    function init() { events = []; everyEvents = [] }

    function test_watch_data() {
        return [
            { tag: "the watched service", name: "watched", events: ["one+watched", "one-watched"] },
            { tag: "another service", name: "unwatched", events: [] },
        ]
    }

    function test_watch(data) {
        harness.addService(data.name)
        verify(harness.removeService(data.name))
        compare(events, data.events)
        compare(everyEvents, ["every+" + data.name, "every-" + data.name])
    }

    function test_serviceChanged() {
        compare(every.service, "")
        one.service = "renamed"
        harness.addService("watched")
        harness.addService("renamed")
        harness.removeService("watched")
        harness.removeService("renamed")
        compare(events, ["one+renamed", "one-renamed"])
        one.service = "watched"
    }
}
