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
    const DateConstructor = Date;
    const createEvent = Document.prototype.createEvent;
    const initEvent = Event.prototype.initEvent;
    const dispatchEvent = EventTarget.prototype.dispatchEvent;
    const doc = document;
    const defineProperty = Object.defineProperty;
    const setPrototypeOf = Object.setPrototypeOf;
    const FinalizationRegistryConstructor = FinalizationRegistry;

    const classes = JSON.parse(descriptionText);
    for (const description of classes)
        setPrototypeOf(description.members, null);

    const handles = new WeakMap();
    const registry = new FinalizationRegistryConstructor(native.released);

    // Names a page, a promise or a serialiser probes for: they are not calls.
    const probes = { then: true, toJSON: true, constructor: true, valueOf: true, toString: true, toLocaleString: true,
        hasOwnProperty: true, isPrototypeOf: true, propertyIsEnumerable: true, __proto__: true };
    setPrototypeOf(probes, null);

    function wrap(handle, classIndex, generation) {
        const description = classes[classIndex];
        const members = description.members;
        const functions = Object.create(null);
        const target = description.callable ? function () {} : {};
        const proxy = new Proxy(target, {
            get(target, name) {
                if (typeof name !== 'string')
                    return undefined;
                const member = members[name];
                if (member !== undefined) {
                    if (member[0] === 1)
                        return native.getField(handle, member[1]);
                    return functions[name] || (functions[name] = function (...args) {
                        return native.invoke(classIndex, handle, member[1], args);
                    });
                }
                if (probes[name])
                    return name === 'toString' ? () => '[object ' + description.name + ']' : undefined;
                return functions[name] || (functions[name] = function (...args) {
                    return native.invokeUndefined(handle, name, args);
                });
            },
            set(target, name, value) {
                const member = typeof name === 'string' ? members[name] : undefined;
                if (member !== undefined && member[0] === 1 && member[2])
                    native.setField(handle, member[1], value);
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
                return native.invokeDefault(handle, args);
            },
        });
        apply(WeakMapSet, handles, [proxy, handle]);
        registry.register(proxy, generation);
        return proxy;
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

    function makeDate(milliseconds) {
        return new DateConstructor(milliseconds);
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
    defineProperty(window, 'alert', {
        value: function (message) { native.alert(arguments.length ? String(message) : ''); },
        writable: true, configurable: true });

    return { wrap, handleOf, dateValue, makeDate, dispatch };
}))JS";

constexpr const char* relayFunctionScripts[] = {
    "function _onExtractionStart(obj) {obj.onStart(obj);};",
    "function _onExtractionFailure(obj) {obj.onFailure(obj);};",
    "function _onExtractionSuccess(obj) {obj.onSuccess(obj);};",
    "function _onExtractionComplete(obj) {obj.onComplete(obj);};",
    "function _onDownloadStart(obj) {obj.onStart(obj);};",
    "function _onDownloadData(obj, length) {obj.onData(obj, length);};",
    "function _onDownloadFailure(obj, error) {obj.onFailure(obj, error);};",
    "function _onDownloadSuccess(obj) {obj.onSuccess(obj);};",
    "function _onDownloadComplete(obj) {obj.onComplete(obj);};",
};

}
