/*
 * Holds, as one string, a script that stands between a page and the shell's native functions. It
 * returns functions for the native side to keep, among them wrap, which makes a Proxy for a native
 * handle. Traps are built once per class and find the handle by the proxy's target in one WeakMap;
 * a second one leads from the proxy back to its handle, which also tells wrappers from other
 * values. Reads, writes and calls thus go from trap to native function. The script also replaces
 * the window's geometry, dialogs and console methods with ones that call native.
 */
#pragma once

// Evaluated on every trusted main-frame document before its own scripts. It captures what it
// uses, so a page that later replaces a built-in cannot change how shell objects behave.
namespace Foyer {

// Evaluates to a function taking the native functions and the class descriptions as JSON. A class
// index is a position in that list. Each member is an array: 1 first for a field, then the index
// passed to native, then whether the field may be set. New code should call captured built-ins
// through `apply`, since a plain method call looks up whatever the page put there. Wrap returns a
// WeakRef, so a wrapper can be collected and its generation reported to native.released. Console
// output is bounded: an array of 150 numbers prints 100, then "… 50 more".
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

    // Names a page, a promise, a serialiser or a framework probes for: they are not calls. A
    // constructor other than undefined keeps Preact from taking a dictionary for a virtual node, a
    // missing nodeType keeps lit from inserting one as a DOM node, and a missing ref keeps React and
    // Preact from calling one given where they expect props or a node. (`__proto__` is computed:
    // written plainly, it would set the prototype.)
    const probes = { then: true, toJSON: true, constructor: true, valueOf: true, toString: true, toLocaleString: true,
        hasOwnProperty: true, isPrototypeOf: true, propertyIsEnumerable: true, ['__proto__']: true, nodeType: true,
        ref: true };
    setPrototypeOf(probes, null);
    const ObjectConstructor = Object;
    // From the prototype, not the global: a page may have taken the global away.
    const FunctionConstructor = FunctionPrototype.constructor;
    const reflectGet = Reflect.get;
    const reflectSet = Reflect.set;
    const reflectDefineProperty = Reflect.defineProperty;
    const reflectDeleteProperty = Reflect.deleteProperty;
    const getOwnPropertyDescriptor = Reflect.getOwnPropertyDescriptor;

    // A page calls script names and selectors, all lower camel case. Every other name (a symbol,
    // `$$typeof`, `@@iterator`, `_$litDirective$`, `__v_skip`) is a framework's marker: no call
    // could have it, so it is the page's own, kept on the wrapper's target like a property of a
    // plain object, and logs nothing.
    function isCallName(name) {
        if (typeof name !== 'string' || !(name[0] >= 'a' && name[0] <= 'z'))
            return false;
        for (let i = 1; i < name.length; ++i) {
            const c = name[i];
            if (!(c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c === ':'))
                return false;
        }
        return true;
    }

    // A shell object's method is a native function of its own, a function to the page like any other.
    function boundMethod(classIndex, handle, index) {
        const method = native.method(classIndex, handle, index);
        setPrototypeOf(method, FunctionPrototype);
        return method;
    }

    function makeTraps(classIndex) {
        const description = classes[classIndex];
        const members = description.members;
        // A constructor like that of any object or function the page has, as its prototype says.
        const constructorAnswer = description.callable ? FunctionConstructor : ObjectConstructor;
        function probeAnswer(name) {
            if (name === 'toString')
                return () => '[object ' + description.name + ']';
            return name === 'constructor' ? constructorAnswer : undefined;
        }
        // Names the shell answers, or may answer as a call: the page cannot put its own there.
        function ownsName(name) {
            return (typeof name === 'string' && members[name] !== undefined) || probes[name] || isCallName(name);
        }
        const traps = {
            get(target, name) {
                const member = typeof name === 'string' ? members[name] : undefined;
                if (member === undefined && probes[name])
                    return probeAnswer(name);
                if (member === undefined && !isCallName(name))
                    return getOwnPropertyDescriptor(target, name) ? reflectGet(target, name) : undefined;
                const state = apply(WeakMapGet, states, [target]);
                if (member !== undefined && member[0] === 1)
                    return native.getField(state.handle, member[1]);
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
                else if (member === undefined && !probes[name] && !isCallName(name))
                    return reflectSet(target, name, value);
                return true;
            },
            has(target, name) {
                const member = typeof name === 'string' ? members[name] : undefined;
                if (member !== undefined)
                    return true;
                return !probes[name] && !isCallName(name) && getOwnPropertyDescriptor(target, name) !== undefined;
            },
            deleteProperty(target, name) {
                return !ownsName(name) && reflectDeleteProperty(target, name);
            },
            defineProperty(target, name, descriptor) {
                return !ownsName(name) && reflectDefineProperty(target, name, descriptor);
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

    // A page hears "pluginInit" once its document's load event has run, when every classic, deferred
    // and module script has run: the engine says its load finished while imports are still coming.
    // First of the window's listeners; the shell hears of it once the others have run too.
    apply(addEventListener, window, ['load', function (event) {
        if (event.target === doc)
            native.loaded();
    }, true]);

    // Asked for before a page hears "pluginShow": once its frame is rendered, a listener that holds
    // the process in a long call leaves the page on the screen, not a blank window.
    // The frame after the next: the next may have been under way before the page's view was placed.
    const requestFrame = window.requestAnimationFrame;
    function afterFrame(id) {
        apply(requestFrame, window, [function () {
            apply(requestFrame, window, [function () { native.framed(id); }]);
        }]);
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
    // an author has nothing else to see them by. Values are written as browsers' consoles write
    // them, with built-ins taken here: a page that replaces one changes nothing of it.
    {
        const consoleObject = window.console;
        const windowObject = window;
        const documentObject = document;
        const ErrorConstructor = Error;
        const NodeConstructor = Node;
        const NumberConstructor = Number;
        const ObjectPrototype = Object.prototype;
        const isArray = Array.isArray;
        const isView = ArrayBuffer.isView;
        const getPrototypeOf = Object.getPrototypeOf;
        const ownKeys = Reflect.ownKeys;
        const ownDescriptor = Reflect.getOwnPropertyDescriptor;
        const objectIs = Object.is;
        const push = Array.prototype.push;
        const pop = Array.prototype.pop;
        const includes = Array.prototype.includes;
        const objectTag = Object.prototype.toString;
        const mapSize = ownDescriptor(Map.prototype, 'size').get;
        const mapForEach = Map.prototype.forEach;
        const setSize = ownDescriptor(Set.prototype, 'size').get;
        const setForEach = Set.prototype.forEach;
        const regExpSource = ownDescriptor(RegExp.prototype, 'source').get;
        const regExpFlags = ownDescriptor(RegExp.prototype, 'flags').get;
        const toISOString = Date.prototype.toISOString;
        const errorToString = Error.prototype.toString;
        const functionToString = FunctionPrototype.toString;
        const symbolToString = Symbol.prototype.toString;
        const slice = String.prototype.slice;
        const indexOf = String.prototype.indexOf;
        const lastIndexOf = String.prototype.lastIndexOf;
        const padEnd = String.prototype.padEnd;
        const repeat = String.prototype.repeat;
        const toFixed = Number.prototype.toFixed;
        const parseIntFunction = parseInt;
        const parseFloatFunction = parseFloat;
        const nodeType = ownDescriptor(Node.prototype, 'nodeType').get;
        const nodeName = ownDescriptor(Node.prototype, 'nodeName').get;
        const localName = ownDescriptor(Element.prototype, 'localName').get;
        const elementId = ownDescriptor(Element.prototype, 'id').get;
        const className = ownDescriptor(Element.prototype, 'className').get;
        const now = Performance.prototype.now;
        const performanceObject = performance;

        // Deeper or longer than this a value is cut short: a log line is for reading.
        const maximumDepth = 4;
        const maximumEntries = 100;

        const brandValue = (getter, value) => {
            try {
                return apply(getter, value, []);
            } catch (error) {
                return undefined;
            }
        };
        const ownValue = (object, name) => {
            const descriptor = ownDescriptor(object, name);
            return descriptor && 'value' in descriptor ? descriptor.value : undefined;
        };
        const tagOf = (value) => apply(slice, apply(objectTag, value, []), [8, -1]);
        const more = (count) => '… ' + count + ' more';
        const isKeyName = (key) => {
            for (let i = 0; i < key.length; ++i) {
                const c = key[i];
                if (!(c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c === '_' || c === '$' || c >= '0' && c <= '9'))
                    return false;
            }
            return key.length > 0;
        };
        // A shell object's own toString names its class; anything else read of it would be a call.
        const shellClassName = (value) => {
            let text = '';
            try {
                text = StringConstructor(value);
            } catch (error) {
            }
            return apply(indexOf, text, ['[object ']) === 0 ? apply(slice, text, [8, -1]) : 'shell object';
        };
        const functionText = (value) => {
            const name = ownValue(value, 'name');
            let source = '';
            try {
                source = apply(functionToString, value, []);
            } catch (error) {
            }
            const shown = typeof name === 'string' && name ? name : '(anonymous)';
            return (apply(indexOf, source, ['class']) === 0 ? '[class ' : '[Function ') + shown + ']';
        };
        const nodeText = (node) => {
            if (node === documentObject)
                return '#document';
            if (apply(nodeType, node, []) !== 1)
                return apply(nodeName, node, []);
            const id = apply(elementId, node, []);
            const classes = apply(className, node, []);
            return '<' + apply(localName, node, []) + (id ? ' id=' + stringify(id) : '')
                + (typeof classes === 'string' && classes ? ' class=' + stringify(classes) : '') + '>';
        };
        // "Point {x: 1}" for an instance of a class of the page's, "Uint8Array(2) [1, 2]" and the
        // like for the engine's own.
        const prefixOf = (value, isList) => {
            if (isList)
                return isArray(value) ? '' : tagOf(value) + '(' + value.length + ') ';
            const prototype = getPrototypeOf(value);
            if (prototype === null)
                return '';
            const constructor = prototype === ObjectPrototype ? undefined : ownValue(prototype, 'constructor');
            const name = typeof constructor === 'function' ? ownValue(constructor, 'name') : undefined;
            if (typeof name === 'string' && name && name !== 'Object')
                return name + ' ';
            const tag = tagOf(value);
            return tag === 'Object' ? '' : tag + ' ';
        };

        function inspect(value, depth, ancestors) {
            switch (typeof value) {
            case 'string':
                return stringify(value);
            case 'number':
                return objectIs(value, -0) ? '-0' : StringConstructor(value);
            case 'bigint':
                return StringConstructor(value) + 'n';
            case 'symbol':
                return apply(symbolToString, value, []);
            case 'boolean':
            case 'undefined':
                return StringConstructor(value);
            }
            if (value === null)
                return 'null';
            if (handleOf(value) !== undefined)
                return shellClassName(value) + ' {…}';
            if (typeof value === 'function')
                return functionText(value);
            if (apply(includes, ancestors, [value]))
                return '[Circular]';
            if (value === windowObject)
                return 'Window {…}';
            if (value instanceof NodeConstructor)
                return nodeText(value);
            if (value instanceof ErrorConstructor)
                return apply(errorToString, value, []);
            const time = dateValue(value);
            if (time !== undefined)
                return time === time ? apply(toISOString, value, []) : 'Invalid Date';
            const source = brandValue(regExpSource, value);
            if (source !== undefined)
                return '/' + source + '/' + brandValue(regExpFlags, value);
            const mapCount = brandValue(mapSize, value);
            const setCount = mapCount === undefined ? brandValue(setSize, value) : undefined;
            const isList = isArray(value) || (isView(value) && typeof value.length === 'number');
            const prefix = mapCount !== undefined ? 'Map(' + mapCount + ') '
                : setCount !== undefined ? 'Set(' + setCount + ') ' : prefixOf(value, isList);
            const open = isList ? '[' : '{';
            const close = isList ? ']' : '}';
            if (depth >= maximumDepth)
                return prefix + open + '…' + close;
            const parts = [];
            const add = (text) => apply(push, parts, [text]);
            const nested = (item) => inspect(item, depth + 1, ancestors);
            apply(push, ancestors, [value]);
            try {
                if (mapCount !== undefined) {
                    apply(mapForEach, value, [(item, key) =>
                        parts.length < maximumEntries && add(nested(key) + ' => ' + nested(item))]);
                    if (mapCount > maximumEntries)
                        add(more(mapCount - maximumEntries));
                } else if (setCount !== undefined) {
                    apply(setForEach, value, [(item) => parts.length < maximumEntries && add(nested(item))]);
                    if (setCount > maximumEntries)
                        add(more(setCount - maximumEntries));
                } else if (isList) {
                    const length = value.length;
                    for (let i = 0; i < length && i < maximumEntries; ++i)
                        add(isView(value) || ownDescriptor(value, i) ? nested(value[i]) : 'empty');
                    if (length > maximumEntries)
                        add(more(length - maximumEntries));
                } else {
                    const keys = ownKeys(value);
                    for (let i = 0; i < keys.length; ++i) {
                        const key = keys[i];
                        const descriptor = ownDescriptor(value, key);
                        if (!descriptor || !descriptor.enumerable)
                            continue;
                        if (parts.length === maximumEntries) {
                            add('…');
                            break;
                        }
                        const name = typeof key === 'symbol' ? '[' + apply(symbolToString, key, []) + ']'
                            : isKeyName(key) ? key : stringify(key);
                        // A getter is the page's code, and may change what it reads: it is not run.
                        const accessor = descriptor.get && descriptor.set ? '[Getter/Setter]'
                            : descriptor.get ? '[Getter]' : '[Setter]';
                        const text = 'value' in descriptor ? nested(descriptor.value) : accessor;
                        add(name + ': ' + text);
                    }
                }
            } finally {
                apply(pop, ancestors, []);
            }
            return prefix + open + apply(join, parts, [', ']) + close;
        }

        // A string as it is, anything else as inspect writes it; a page's object whose traps or
        // getters throw is still written somehow.
        function describe(value) {
            if (typeof value === 'string')
                return value;
            try {
                return inspect(value, 0, []);
            } catch (error) {
                try {
                    return StringConstructor(value);
                } catch (error) {
                    return '[object]';
                }
            }
        }
        const after = (values, from) => {
            const list = [];
            for (let i = from; i < values.length; ++i)
                apply(push, list, [values[i]]);
            return list;
        };
        function describeAll(values, from) {
            const texts = [];
            for (let i = from; i < values.length; ++i)
                apply(push, texts, [describe(values[i])]);
            return apply(join, texts, [' ']);
        }

        // The console's formatter: in a first argument followed by others, %s, %d, %i, %f, %o, %O
        // and %c each take the next one (a style has nowhere to go in a log), and what is left
        // follows, spaced.
        function format(values) {
            if (values.length < 2 || typeof values[0] !== 'string')
                return describeAll(values, 0);
            const text = values[0];
            let next = 1;
            let result = '';
            let start = 0;
            for (let at = apply(indexOf, text, ['%']); at >= 0 && at + 1 < text.length;
                at = apply(indexOf, text, ['%', start])) {
                const specifier = text[at + 1];
                if (specifier !== '%' && (next >= values.length || apply(indexOf, 'sdifoOc', [specifier]) < 0)) {
                    result += apply(slice, text, [start, at + 1]);
                    start = at + 1;
                    continue;
                }
                let converted = '%';
                if (specifier !== '%') {
                    const current = values[next++];
                    const isNumber = typeof current !== 'symbol';
                    if (specifier === 's')
                        converted = describe(current);
                    else if ((specifier === 'd' || specifier === 'i') && typeof current === 'bigint')
                        converted = current + 'n';
                    else if (specifier === 'd' || specifier === 'i')
                        converted = isNumber ? StringConstructor(parseIntFunction(current, 10)) : 'NaN';
                    else if (specifier === 'f')
                        converted = isNumber ? StringConstructor(parseFloatFunction(current)) : 'NaN';
                    else if (specifier === 'c')
                        converted = '';
                    else
                        converted = typeof current === 'string' ? stringify(current) : describe(current);
                }
                result += apply(slice, text, [start, at]) + converted;
                start = at + 2;
            }
            result += apply(slice, text, [start]);
            return next < values.length ? result + ' ' + describeAll(values, next) : result;
        }

        // Groups indent what is said inside them; a log cannot fold them.
        let indent = '';
        const print = (level, text) => native.console(true, level, indent + text, '', 0);
        const counts = createObject(null);
        const timers = createObject(null);
        const labelOf = (values) =>
            values.length && values[0] !== undefined ? StringConstructor(values[0]) : 'default';
        const elapsed = (label) => label + ': '
            + NumberConstructor(apply(toFixed, apply(now, performanceObject, []) - timers[label], [3])) + ' ms';

        // The caller's stack, each frame as "function (file:line:column)", without the console's own.
        function stackFrames() {
            let stack;
            try {
                stack = new ErrorConstructor().stack;
            } catch (error) {
            }
            const frames = [];
            for (let start = 0; typeof stack === 'string' && start < stack.length;) {
                let end = apply(indexOf, stack, ['\n', start]);
                if (end < 0)
                    end = stack.length;
                const frame = apply(slice, stack, [start, end]);
                start = end + 1;
                if (apply(indexOf, frame, ['foyer:bootstrap']) >= 0)
                    continue;
                const at = apply(indexOf, frame, ['@']);
                const location = apply(slice, frame, [at + 1]);
                const file = apply(slice, location, [apply(lastIndexOf, location, ['/']) + 1]);
                apply(push, frames, [at > 0 ? apply(slice, frame, [0, at]) + ' (' + file + ')' : file]);
            }
            return frames;
        }

        // A table is a line a row, so that its columns stand under each other as the log is read,
        // and each row can be found on its own.
        function table(data, columns) {
            if (data === null || typeof data !== 'object' || handleOf(data) !== undefined) {
                print('log', describe(data));
                return;
            }
            const rows = [];
            const isMap = brandValue(mapSize, data) !== undefined;
            const isSet = !isMap && brandValue(setSize, data) !== undefined;
            const addRow = (index, value) => apply(push, rows, [{ index, value, cells: undefined, text: undefined }]);
            if (isMap)
                apply(mapForEach, data, [(value, key) =>
                    addRow(StringConstructor(rows.length), { Key: key, Values: value })]);
            else if (isSet)
                apply(setForEach, data, [(value) => addRow(StringConstructor(rows.length), value)]);
            else {
                const keys = ownKeys(data);
                for (let i = 0; i < keys.length; ++i) {
                    const descriptor = typeof keys[i] === 'string' ? ownDescriptor(data, keys[i]) : undefined;
                    if (descriptor && descriptor.enumerable && 'value' in descriptor)
                        addRow(keys[i], descriptor.value);
                }
            }
            const chosen = isArray(columns);
            const names = [];
            for (let i = 0; chosen && i < columns.length; ++i)
                apply(push, names, [StringConstructor(columns[i])]);
            const cell = (value) => inspect(value, maximumDepth - 1, []);
            let hasValues = false;
            for (let r = 0; r < rows.length && r < maximumEntries; ++r) {
                const row = rows[r];
                const value = row.value;
                row.cells = createObject(null);
                if (value === null || typeof value !== 'object' || handleOf(value) !== undefined
                    || value instanceof NodeConstructor) {
                    hasValues = true;
                    row.text = cell(value);
                    continue;
                }
                const keys = ownKeys(value);
                for (let i = 0; i < keys.length; ++i) {
                    const descriptor = typeof keys[i] === 'string' ? ownDescriptor(value, keys[i]) : undefined;
                    if (!descriptor || !descriptor.enumerable || !('value' in descriptor))
                        continue;
                    if (!chosen && !apply(includes, names, [keys[i]]))
                        apply(push, names, [keys[i]]);
                    row.cells[keys[i]] = cell(descriptor.value);
                }
            }
            const shown = rows.length < maximumEntries ? rows.length : maximumEntries;
            const header = [isMap || isSet ? '(iteration index)' : '(index)'];
            for (let i = 0; i < names.length; ++i)
                apply(push, header, [names[i]]);
            if (hasValues)
                apply(push, header, ['Values']);
            const textAt = (row, column) => column === 0 ? row.index
                : column <= names.length ? row.cells[names[column - 1]] || '' : row.text || '';
            const widths = [];
            for (let c = 0; c < header.length; ++c) {
                let width = header[c].length;
                for (let r = 0; r < shown; ++r)
                    width = textAt(rows[r], c).length > width ? textAt(rows[r], c).length : width;
                apply(push, widths, [width]);
            }
            const line = (texts) => {
                let text = '';
                let end = 0;
                for (let c = 0; c < texts.length; ++c) {
                    text += (c ? ' | ' : '') + apply(padEnd, texts[c], [widths[c]]);
                    end = texts[c] ? text.length - widths[c] + texts[c].length : end;
                }
                return apply(slice, text, [0, end]);
            };
            print('log', line(header));
            const rules = [];
            for (let c = 0; c < widths.length; ++c)
                apply(push, rules, [apply(repeat, '-', [widths[c]])]);
            print('log', apply(join, rules, ['-+-']));
            for (let r = 0; r < shown; ++r) {
                const texts = [];
                for (let c = 0; c < header.length; ++c)
                    apply(push, texts, [textAt(rows[r], c)]);
                print('log', line(texts));
            }
            if (rows.length > shown)
                print('log', more(rows.length - shown));
        }

        const methods = {
            log: (values) => print('log', format(values)),
            info: (values) => print('info', format(values)),
            warn: (values) => print('warn', format(values)),
            error: (values) => print('error', format(values)),
            debug: (values) => print('debug', format(values)),
            dir: (values) => print('log', values.length ? describe(values[0]) : 'undefined'),
            dirxml: (values) => print('log', format(values)),
            table: (values) => table(values[0], values[1]),
            trace(values) {
                print('log', values.length ? 'Trace: ' + format(values) : 'Trace');
                const frames = stackFrames();
                for (let i = 0; i < frames.length; ++i)
                    print('log', '    at ' + frames[i]);
            },
            assert(values) {
                if (values[0])
                    return;
                if (values.length < 2)
                    print('error', 'Assertion failed');
                else if (typeof values[1] === 'string')
                    print('error', 'Assertion failed: ' + format(after(values, 1)));
                else
                    print('error', 'Assertion failed: ' + describeAll(values, 1));
            },
            count(values) {
                const label = labelOf(values);
                counts[label] = (counts[label] || 0) + 1;
                print('info', label + ': ' + counts[label]);
            },
            countReset(values) {
                const label = labelOf(values);
                if (counts[label] === undefined)
                    print('warn', 'Count for \'' + label + '\' does not exist');
                else
                    counts[label] = 0;
            },
            time(values) {
                const label = labelOf(values);
                if (timers[label] !== undefined)
                    print('warn', 'Timer \'' + label + '\' already exists');
                else
                    timers[label] = apply(now, performanceObject, []);
            },
            timeLog(values) {
                const label = labelOf(values);
                if (timers[label] === undefined)
                    print('warn', 'Timer \'' + label + '\' does not exist');
                else
                    print('info', elapsed(label) + (values.length > 1 ? ' ' + describeAll(values, 1) : ''));
            },
            timeEnd(values) {
                const label = labelOf(values);
                if (timers[label] === undefined) {
                    print('warn', 'Timer \'' + label + '\' does not exist');
                    return;
                }
                print('info', elapsed(label));
                delete timers[label];
            },
            group(values) {
                print('log', values.length ? format(values) : 'console.group');
                indent += '  ';
            },
            groupCollapsed(values) {
                methods.group(values);
            },
            groupEnd() {
                indent = apply(slice, indent, [2]);
            },
        };
        for (const name of ownKeys(methods)) {
            const method = methods[name];
            const original = consoleObject[name];
            defineProperty(consoleObject, name, {
                value: function (...values) {
                    try {
                        method(values);
                    } catch (error) {
                    }
                    if (typeof original === 'function')
                        return apply(original, consoleObject, values);
                },
                writable: true, configurable: true });
        }

        apply(addEventListener, window, ['error', function (event) {
            native.console(false, 'error', StringConstructor(event.message), StringConstructor(event.filename || ''), event.lineno | 0);
        }]);
        // The engine gives an error where it was made, which a rejection's event does not say.
        apply(addEventListener, window, ['unhandledrejection', function (event) {
            const reason = event.reason;
            const isError = reason instanceof ErrorConstructor;
            const sourceURL = isError ? ownValue(reason, 'sourceURL') : undefined;
            const line = isError ? ownValue(reason, 'line') : undefined;
            native.console(false, 'error', 'Unhandled promise rejection: ' + describe(reason),
                typeof sourceURL === 'string' ? sourceURL : '', typeof line === 'number' ? line : 0);
        }]);
    }

    return { wrap, deref, handleOf, dateValue, dispatch, afterFrame };
}))JS";

}
