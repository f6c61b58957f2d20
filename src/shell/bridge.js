// Injected at document start into the main frame of the main window, before any page script.
// Defines the page's side of the command bridge and the desktop marker.
(function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__VELMORA_INTERNALS__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmora;
  if (!handler) return;
  // Keep our own references so later page code cannot swap them out.
  var post = handler.postMessage.bind(handler);
  // Replaced by the shell with a fresh random text per run; other frames never see it.
  var secret = "__VELMORA_BRIDGE_SECRET__";
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var callbacks = new Map();
  var nextCallback = 1;

  function transformCallback(callback, once) {
    var id = nextCallback++;
    callbacks.set(id, { callback: callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.callback(payload);
    } catch (e) {
      console.error(e);
    }
  }

  function invoke(cmd, args, options) {
    var bytes = null;
    var payload = args === undefined ? {} : args;
    if (payload instanceof ArrayBuffer) bytes = new Uint8Array(payload);
    else if (ArrayBuffer.isView(payload)) bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    var message;
    try {
      message = bytes
        ? { cmd: String(cmd), bytes: Array.prototype.slice.call(bytes), secret: secret }
        : { cmd: String(cmd), args: stringify(payload), secret: secret };
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    void options;
    return post(message).then(function (reply) {
      var r = typeof reply === "string" ? parse(reply) : reply;
      if (r && r.ok) return r.value;
      throw r ? r.error : "no reply";
    });
  }

  var internals = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: "main" }),
      currentWebview: Object.freeze({ label: "main", windowLabel: "main" }),
    }),
    __run: runCallback,
  });
  Object.defineProperty(window, "__VELMORA_INTERNALS__", { value: internals, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__VELMORA_DESKTOP__", { value: true, writable: false, enumerable: false, configurable: false });

  // Links that ask for a new window open in the default browser through the link service.
  window.addEventListener(
    "click",
    function (event) {
      if (event.defaultPrevented || event.button !== 0) return;
      var el = event.target;
      while (el && !(el.tagName === "A" && el.hasAttribute("href"))) el = el.parentElement;
      if (!el || (el.getAttribute("target") || "").toLowerCase() !== "_blank") return;
      var href = el.href;
      if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
      event.preventDefault();
      invoke("plugin:shell|open", { path: href }).catch(function (e) { console.error(e); });
    },
    true,
  );
})();
