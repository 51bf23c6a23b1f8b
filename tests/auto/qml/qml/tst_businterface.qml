import QtQuick 2.12
import QtTest 1.2
import KaBus 1.0

TestCase {
    name: "BusInterface"

    BusInterface { id: types; service: "test"; interfaceName: "types" }
    BusInterface { id: doomed; service: "doomed"; interfaceName: "target" }
    BusInterface { id: other }
    QtObject { id: follower; property int volume: types.properties.volume }

    function test_call_data() {
        return [
            { tag: "char", method: "takeChar", args: [-128], result: "char -128" },
            { tag: "signed char", method: "takeSChar", args: [127], result: "signed char 127" },
            { tag: "uchar", method: "takeUChar", args: [255], result: "uchar 255" },
            { tag: "short", method: "takeShort", args: [-32768], result: "short -32768" },
            { tag: "ushort", method: "takeUShort", args: [65535], result: "ushort 65535" },
            { tag: "int", method: "takeInt", args: [-2147483648], result: "int -2147483648" },
            { tag: "uint", method: "takeUInt", args: [4294967295], result: "uint 4294967295" },
            { tag: "long", method: "takeLong", args: [-5], result: "long -5" },
            { tag: "ulong", method: "takeULong", args: [5], result: "ulong 5" },
            { tag: "qlonglong", method: "takeLongLong", args: [-9007199254740991], result: "qlonglong -9007199254740991" },
            { tag: "qulonglong", method: "takeULongLong", args: [9007199254740991], result: "qulonglong 9007199254740991" },
            { tag: "float", method: "takeFloat", args: [0.5], result: "float 0.5" },
            { tag: "double", method: "takeDouble", args: [2.25], result: "double 2.25" },
            { tag: "double from a whole number", method: "takeDouble", args: [7], result: "double 7" },
            { tag: "bool", method: "takeBool", args: [true], result: "bool true" },
            { tag: "string", method: "takeString", args: ["abc"], result: "QString abc" },
            { tag: "number as string", method: "takeString", args: [42], result: "QString 42" },
            { tag: "array as QVariantList", method: "takeList", args: [[1, 2.5, "x", [3], {"a": 1}]],
              result: "QVariantList int,double,QString,QVariantList,QVariantMap" },
            { tag: "array as QStringList", method: "takeStrings", args: [["a", "b"]], result: "QStringList a+b" },
            { tag: "object as QVariantMap", method: "takeMap", args: [{"x": 1, "y": "z", "w": 1.5}], result: "QVariantMap w=double,x=int,y=QString" },
            { tag: "QVariant takes a string", method: "takeVariant", args: ["s"], result: "QVariant QString" },
            { tag: "QVariant takes a whole number as int", method: "takeVariant", args: [3], result: "QVariant int" },
            { tag: "QVariant takes a fraction as double", method: "takeVariant", args: [3.5], result: "QVariant double" },
            { tag: "QVariant takes an array", method: "takeVariant", args: [[1]], result: "QVariant QVariantList" },
            { tag: "extra arguments are passed on", method: "add", args: [2, 3, 4], result: 5 },
        ]
    }

    function test_call(data) {
        compare(types.call(data.method, data.args), data.result)
        compare(types.error, 0)
        compare(types.errorString, "")
    }

    function test_refused_data() {
        return [
            { tag: "char above", method: "takeChar", args: [128], reason: "argument 1 of Types::takeChar(char): 128 is out of range for char (-128 to 127)" },
            { tag: "uchar below", method: "takeUChar", args: [-1], reason: "argument 1 of Types::takeUChar(uchar): -1 is out of range for uchar (0 to 255)" },
            { tag: "short above", method: "takeShort", args: [32768], reason: "argument 1 of Types::takeShort(short): 32768 is out of range for short (-32768 to 32767)" },
            { tag: "ushort above", method: "takeUShort", args: [65536], reason: "argument 1 of Types::takeUShort(ushort): 65536 is out of range for ushort (0 to 65535)" },
            { tag: "int above", method: "takeInt", args: [2147483648], reason: "argument 1 of Types::takeInt(int): 2147483648 is out of range for int (-2147483648 to 2147483647)" },
            { tag: "uint below", method: "takeUInt", args: [-1], reason: "argument 1 of Types::takeUInt(uint): -1 is out of range for uint (0 to 4294967295)" },
            { tag: "qulonglong below", method: "takeULongLong", args: [-1], reason: "argument 1 of Types::takeULongLong(qulonglong): -1 is out of range for qulonglong (0 to 18446744073709551615)" },
            { tag: "float above", method: "takeFloat", args: [1e40], reason: "argument 1 of Types::takeFloat(float): 1e+40 is out of range for float (-3.40282e+38 to 3.40282e+38)" },
            { tag: "int of a fraction", method: "takeInt", args: [2.5], reason: "argument 1 of Types::takeInt(int): 2.5 is not a whole number, which int needs" },
            { tag: "int of a string", method: "takeInt", args: ["7"], reason: "argument 1 of Types::takeInt(int): \"7\" cannot be converted to int" },
            { tag: "bool of a number", method: "takeBool", args: [1], reason: "argument 1 of Types::takeBool(bool): 1 cannot be converted to bool" },
            { tag: "list of a string", method: "takeList", args: ["a"], reason: "argument 1 of Types::takeList(QVariantList): \"a\" cannot be converted to QVariantList" },
            { tag: "string list with a number", method: "takeStrings", args: [["a", 2]], reason: "argument 1 of Types::takeStrings(QStringList): element 1 of the array: 2 cannot be converted to QString" },
            { tag: "map of an array", method: "takeMap", args: [[1]], reason: "argument 1 of Types::takeMap(QVariantMap): an array cannot be converted to QVariantMap" },
            { tag: "arguments not an array", method: "takeInt", args: 5, reason: "the arguments must be an array, not 5" },
        ]
    }

    function test_refused(data) {
        compare(types.call(data.method, data.args), undefined)
        compare(Bus.errorName(types.error), "ArgumentTypeMismatch")
        compare(types.errorString, data.reason)
        // The next good call clears both.
        compare(types.call("add", [1, 1]), 2)
        compare(types.error, 0)
        compare(types.errorString, "")
    }

    function test_results() {
        compare(types.call("makeList", []), [1, "two", {"three": 3}])
        var map = types.call("makeMap")
        compare(map.name, "kabus")
        compare(map.tags, ["a", "b"])
        compare(types.call("setQuietly", [10]), undefined)
        compare(types.error, 0)
    }

    // Setting the names loads nothing: a module's failure is the first call's.
    function test_failures_data() {
        return [
            { tag: "no such service", service: "nowhere", iface: "x", method: "m", error: "NoSuchService",
              reason: "no service \"nowhere\" and no module registered for it" },
            { tag: "module file missing", service: "missing", iface: "x", method: "m", error: "ModuleLoadFailed" },
            { tag: "module of another plug-in interface", service: "lacking", iface: "x", method: "m",
              error: "ModuleLacksInterface" },
            { tag: "module initialize() fails", service: "failing", iface: "x", method: "m",
              error: "ModuleInitializeFailed" },
            { tag: "no such interface", service: "test", iface: "nothing", method: "add", error: "NoSuchInterface",
              reason: "service \"test\" has no interface \"nothing\"" },
            { tag: "no such method", service: "test", iface: "types", method: "fly", error: "NoSuchMethod" },
            { tag: "too few arguments", service: "test", iface: "types", method: "add", args: [1], error: "TooFewArguments" },
            { tag: "other process unreachable", service: "far", iface: "remote", method: "m", error: "RemoteCallFailed",
              reason: "the peer has gone" },
        ]
    }

    function test_failures(data) {
        other.service = ""
        other.interfaceName = data.iface
        other.service = data.service
        compare(Bus.errorName(other.error), "NoError")
        compare(other.call(data.method, data.args || []), undefined)
        compare(Bus.errorName(other.error), data.error)
        verify(other.errorString.length > 0)
        if (data.reason)
            compare(other.errorString, data.reason)
    }

    function test_moduleLoadedOnFirstCall() {
        verify(Bus.serviceNames.indexOf("kabustest.goodmodule") < 0)
        other.service = "kabustest.goodmodule"
        other.interfaceName = "echo"
        verify(Bus.serviceNames.indexOf("kabustest.goodmodule") < 0)
        compare(other.call("echo", ["hi"]), "goodmodule:hi")
        verify(Bus.serviceNames.indexOf("kabustest.goodmodule") >= 0)
    }

    function test_targetDestroyed() {
        compare(doomed.call("add", [1, 2]), 3)
        harness.destroyDoomed()
        compare(doomed.call("add", [1, 2]), undefined)
        compare(Bus.errorName(doomed.error), "TargetDestroyed")
        var seen = null
        doomed.asyncCall("add", [1, 2], function(result, error, errorString) { seen = [result, error, errorString] })
        tryVerify(function() { return seen !== null })
        compare(seen[0], undefined)
        compare(Bus.errorName(seen[1]), "TargetDestroyed")
        compare(seen[2], doomed.errorString)
    }

    function test_asyncCall_data() {
        return [
            { tag: "result", method: "add", args: [20, 22], result: 42, error: "NoError" },
            { tag: "list result", method: "makeList", args: [], result: [1, "two", {"three": 3}], error: "NoError" },
            { tag: "refused argument", method: "takeUChar", args: [256], result: undefined, error: "ArgumentTypeMismatch" },
            { tag: "no such method", method: "fly", args: [], result: undefined, error: "NoSuchMethod" },
        ]
    }

    function test_asyncCall(data) {
        var calls = []
        types.asyncCall(data.method, data.args, function(result, error, errorString) {
            calls.push({ result: result, error: error, errorString: errorString })
        })
        // Never before asyncCall() has returned, also when the call fails at once.
        compare(calls.length, 0)
        tryCompare(calls, "length", 1)
        compare(calls[0].result, data.result)
        compare(Bus.errorName(calls[0].error), data.error)
        compare(calls[0].errorString, types.errorString)
        wait(0)
        compare(calls.length, 1)
    }

    function test_asyncCallWithoutCallback() {
        types.asyncCall("add", [1, 2])
        types.asyncCall("add", [1, 2], 42)
        // The calls end a few event loop turns later; the last test's failure is still shown until then.
        tryCompare(types, "error", 0)
    }

    function test_properties() {
        compare(types.properties.model, "KB-1")
        compare(types.properties.channels, ["left", "right"])
        harness.setVolume(10)
        compare(follower.volume, 10)

        // The object changes by itself: its NOTIFY signal brings the value to the binding.
        harness.setVolume(55)
        compare(types.properties.volume, 55)
        compare(follower.volume, 55)

        // Assigned in QML: written through the bus, and the binding follows.
        types.properties.volume = 70
        types.properties.volume = 71
        compare(types.error, 0)
        compare(follower.volume, 71)

        types.properties.balance = 300
        compare(Bus.errorName(types.error), "ArgumentTypeMismatch")
        compare(types.errorString, "property \"balance\" of Types: 300 is out of range for uchar (0 to 255)")
        compare(types.properties.balance, 128)

        types.properties.model = "other"
        compare(Bus.errorName(types.error), "PropertyNotWritable")
        verify(types.errorString.indexOf("model") >= 0)
        compare(types.properties.model, "KB-1")
    }
}
