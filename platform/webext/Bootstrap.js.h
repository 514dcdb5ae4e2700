#pragma once

// Evaluated on every trusted main-frame document before its own scripts. It captures what it
// uses, so a page that later replaces a built-in cannot change how shell objects behave.
namespace Foyer {

constexpr const char* bootstrapScript = R"JS((function (native, descriptionText) {
    'use strict';
    const apply = Reflect.apply;
    const WeakMapGet = WeakMap.prototype.get;
    const WeakMapSet = WeakMap.prototype.set;
    const getTime = Date.prototype.getTime;
    const createEvent = Document.prototype.createEvent;
    const initEvent = Event.prototype.initEvent;
    const dispatchEvent = EventTarget.prototype.dispatchEvent;
    const doc = document;
    const defineProperty = Object.defineProperty;
    const setPrototypeOf = Object.setPrototypeOf;
    const FunctionPrototype = Object.getPrototypeOf(function () {});
    const FinalizationRegistryConstructor = FinalizationRegistry;
    const WeakRefConstructor = WeakRef;
    const ProxyConstructor = Proxy;
    const createObject = Object.create;
    const deref = WeakRef.prototype.deref;
    const register = FinalizationRegistry.prototype.register;
    const StringConstructor = String;
    const stringify = JSON.stringify;
    const join = Array.prototype.join;
    const map = Array.prototype.map;
    const addEventListener = EventTarget.prototype.addEventListener;

    const classes = JSON.parse(descriptionText);
    for (const description of classes)
        setPrototypeOf(description.members, null);

    const handles = new WeakMap();
    // What each wrapper stands for, by its proxy's target: the traps are shared by every wrapper of
    // a class, and the target shows the page nothing of its own.
    const states = new WeakMap();
    const registry = new FinalizationRegistryConstructor(native.released);

    // Names a page, a promise or a serialiser probes for: they are not calls.
    const probes = { then: true, toJSON: true, constructor: true, valueOf: true, toString: true, toLocaleString: true,
        hasOwnProperty: true, isPrototypeOf: true, propertyIsEnumerable: true, __proto__: true };
    setPrototypeOf(probes, null);

    // A shell object's method is a native function of its own, a function to the page like any other.
    function boundMethod(classIndex, handle, index) {
        const method = native.method(classIndex, handle, index);
        setPrototypeOf(method, FunctionPrototype);
        return method;
    }

    function makeTraps(classIndex) {
        const description = classes[classIndex];
        const members = description.members;
        const traps = {
            get(target, name) {
                if (typeof name !== 'string')
                    return undefined;
                const state = apply(WeakMapGet, states, [target]);
                const member = members[name];
                if (member !== undefined && member[0] === 1)
                    return native.getField(state.handle, member[1]);
                if (member === undefined && probes[name])
                    return name === 'toString' ? () => '[object ' + description.name + ']' : undefined;
                const functions = state.functions || (state.functions = createObject(null));
                if (member !== undefined)
                    return functions[name] || (functions[name] = boundMethod(classIndex, state.handle, member[1]));
                return functions[name] || (functions[name] = function (...args) {
                    return native.invokeUndefined(state.handle, name, args);
                });
            },
            set(target, name, value) {
                const member = typeof name === 'string' ? members[name] : undefined;
                if (member !== undefined && member[0] === 1 && member[2])
                    native.setField(apply(WeakMapGet, states, [target]).handle, member[1], value);
                return true;
            },
            has(target, name) {
                return typeof name === 'string' && members[name] !== undefined;
            },
            deleteProperty() {
                return false;
            },
            defineProperty() {
                return false;
            },
            apply(target, self, args) {
                return native.invokeDefault(apply(WeakMapGet, states, [target]).handle, args);
            },
        };
        setPrototypeOf(traps, null);
        return traps;
    }
    const traps = [];
    for (let i = 0; i < classes.length; ++i)
        traps[i] = makeTraps(i);

    function wrap(handle, classIndex, generation) {
        const target = classes[classIndex].callable ? function () {} : {};
        apply(WeakMapSet, states, [target, { handle, functions: undefined }]);
        const proxy = new ProxyConstructor(target, traps[classIndex]);
        apply(WeakMapSet, handles, [proxy, handle]);
        apply(register, registry, [proxy, generation]);
        // The extension keeps it, to give the page the same wrapper while it holds one.
        return new WeakRefConstructor(proxy);
    }

    function handleOf(value) {
        return apply(WeakMapGet, handles, [value]);
    }

    function dateValue(value) {
        try {
            return apply(getTime, value, []);
        } catch (error) {
            return undefined;
        }
    }

    function dispatch(name) {
        const event = apply(createEvent, doc, ['CustomEvent']);
        apply(initEvent, event, [name, false, false]);
        apply(dispatchEvent, doc, [event]);
    }

    // A page's own requests to move or size its window are the shell's to refuse; reading where it
    // is gives its view's frame.
    for (const name of ['resizeTo', 'resizeBy', 'moveTo', 'moveBy'])
        defineProperty(window, name, { value: function () { native.setFrame(); }, writable: true, configurable: true });
    const geometry = { screenX: 0, screenLeft: 0, screenY: 1, screenTop: 1, outerWidth: 2, outerHeight: 3 };
    for (const name in geometry) {
        const index = geometry[name];
        defineProperty(window, name, { get: function () { return native.frame()[index]; }, configurable: true });
    }
    // Pages keep no back-and-forward list: their own history moves go nowhere.
    for (const name of ['back', 'forward', 'go'])
        defineProperty(history, name, { value: function () {}, writable: true, configurable: true });
    // The page's own dialogs are the shell's, modal to its window; the page waits for the answer
    // while the shell goes on serving everything else.
    defineProperty(window, 'alert', {
        value: function (message) { native.alert(arguments.length ? String(message) : ''); },
        writable: true, configurable: true });
    // Installer pages never close the installer's window: the shell refuses it, and says so.
    defineProperty(window, 'close', { value: function () { native.close(); }, writable: true, configurable: true });
    defineProperty(window, 'confirm', {
        value: function (message) { return native.confirm(arguments.length ? String(message) : '') === true; },
        writable: true, configurable: true });
    defineProperty(window, 'prompt', {
        value: function (message, value) {
            const answer = native.prompt(arguments.length ? String(message) : '',
                arguments.length > 1 && value !== undefined ? String(value) : '');
            return typeof answer === 'string' ? answer : null;
        },
        writable: true, configurable: true });

    // What the page tells its console reaches the log too, and so do the errors of its scripts:
    // an author has nothing else to see them by.
    function describe(value) {
        if (typeof value === 'string')
            return value;
        if (value instanceof Error || typeof value !== 'object' || value === null)
            return StringConstructor(value);
        try {
            const text = apply(stringify, null, [value]);
            return text === undefined ? StringConstructor(value) : text;
        } catch (error) {
            return StringConstructor(value);
        }
    }
    const consoleObject = window.console;
    for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
        const original = consoleObject[level];
        defineProperty(consoleObject, level, {
            value: function (...values) {
                native.console(true, level, apply(join, apply(map, values, [describe]), [' ']), '', 0);
                if (typeof original === 'function')
                    return apply(original, consoleObject, values);
            },
            writable: true, configurable: true });
    }
    apply(addEventListener, window, ['error', function (event) {
        native.console(false, 'error', StringConstructor(event.message), StringConstructor(event.filename || ''), event.lineno | 0);
    }]);
    apply(addEventListener, window, ['unhandledrejection', function (event) {
        native.console(false, 'error', 'Unhandled promise rejection: ' + describe(event.reason), '', 0);
    }]);

    return { wrap, deref, handleOf, dateValue, dispatch };
}))JS";

constexpr const char* relayFunctionScripts[] = {
    "function _onExtractionStart(obj) {obj.onStart(obj);};",
    "function _onExtractionFailure(obj) {obj.onFailure(obj);};",
    "function _onExtractionSuccess(obj) {obj.onSuccess(obj);};",
    "function _onExtractionComplete(obj) {obj.onComplete(obj);};",
    // One script in two pieces: the parentheses say so to compilers that warn of a missing comma.
    ("function _onExtractionProgress(obj, entriesDone, entriesTotal, bytesDone, bytesTotal) {obj.onProgress(obj, "
     "entriesDone, entriesTotal, bytesDone, bytesTotal);};"),
    "function _onDownloadStart(obj) {obj.onStart(obj);};",
    "function _onDownloadData(obj, length) {obj.onData(obj, length);};",
    "function _onDownloadFailure(obj, error) {obj.onFailure(obj, error);};",
    "function _onDownloadSuccess(obj) {obj.onSuccess(obj);};",
    "function _onDownloadComplete(obj) {obj.onComplete(obj);};",
    "function _onCommandOutput(obj, line, stream) {obj.onOutput(obj, line, stream);};",
    "function _onCommandComplete(obj, status) {obj.onComplete(obj, status);};",
};

}
