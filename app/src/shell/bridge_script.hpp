#pragma once
// The document-start script that gives the page `window.__HALVORIN_INTERNALS__`:
//   invoke(name, args) -> promise of the result, rejected with the error text (a string);
//   listen(event, handler) -> promise of an unlisten function; handler({event, payload}).
// Calls go to the script message handler "halvorin" as [kind, name, JSON text of args] and come
// back as the JSON text {"ok": value} or {"err": text}; events arrive through __deliver().
namespace hv::app {

inline constexpr const char* kBridgeHandler = "halvorin";

inline constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__HALVORIN_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.halvorin;
  function call(kind, name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (text === undefined) text = "null";
    return handler.postMessage([kind, String(name), text]).then(function (reply) {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    });
  }
  const listeners = new Map();
  let nextId = 1;
  function unlisten(event, id) {
    return call("unlisten", event, {}).then(function () {
      const set = listeners.get(event);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
      }
    });
  }
  const internals = {
    invoke: function (name, args) { return call("invoke", name, args); },
    listen: function (event, handlerFn) {
      event = String(event);
      return call("listen", event, {}).then(function () {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handlerFn);
        return function () { return unlisten(event, id); };
      });
    },
    __deliver: function (batch) {
      for (const item of batch) {
        const set = listeners.get(item[0]);
        if (!set) continue;
        for (const fn of Array.from(set.values())) {
          try { fn({ event: item[0], payload: item[1] }); } catch (e) { console.error(e); }
        }
      }
    },
  };
  Object.defineProperty(window, "__HALVORIN_INTERNALS__", {
    value: Object.freeze(internals), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace hv::app
