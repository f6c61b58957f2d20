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
  var fetchBody = window.fetch.bind(window);
  var Decoder = window.TextDecoder;
  var randomFill = window.crypto.getRandomValues.bind(window.crypto);
  var onFrame = window.requestAnimationFrame.bind(window);
  var later = window.setTimeout.bind(window);
  var callbacks = new Map();
  var nextCallback = 1;
  var CHANNEL = /^__CHANNEL__:(\d{1,20})$/;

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

  function errorText(e) {
    return String(e && e.message ? e.message : e);
  }

  // Bytes the shell serves for this page: a call's channel messages, a large reply.
  function fetchFromShell(token) {
    var url = location.protocol + "//" + location.host + "/__velmora/body/" + token;
    return fetchBody(url, { headers: { "X-Velmora-Bridge": secret }, cache: "no-store" }).then(function (response) {
      if (!response.ok || !response.body) throw new Error("the program refused the read (" + response.status + ")");
      return response;
    });
  }

  function newToken() {
    var bytes = new Uint8Array(16);
    randomFill(bytes);
    var hex = "";
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return hex;
  }

  // The channels among a call's top-level arguments (a Channel object or its "__CHANNEL__:<id>" text).
  function channelArguments(payload) {
    var ids = [];
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return ids;
    Object.keys(payload).forEach(function (key) {
      var v = payload[key];
      var text = typeof v === "string" ? v : v && typeof v === "object" && typeof v.toJSON === "function" ? v.toJSON() : null;
      var m = typeof text === "string" ? CHANNEL.exec(text) : null;
      if (m && ids.indexOf(Number(m[1])) < 0) ids.push(Number(m[1]));
    });
    return ids;
  }

  // Reads one channel's messages from its body and hands them to the channel's callback as
  // {index, message}, then its end mark. Each record is a kind byte ("C" a chunk's text, "J" any
  // other message as JSON), its length (4 bytes, little endian) and its bytes. Chunks that arrive
  // together are joined; after a delivery, what follows waits for the next frame (the first piece
  // and the end never wait). Resolves with null, or the text of why the body could not be read.
  function readChannelBody(id, token) {
    var index = 0;
    var held = [];
    var busy = false;
    var wait = 0;
    var head = new Uint8Array(5);
    var headLength = 0;
    var kind = 0;
    var left = 0;
    var text = new Decoder("utf-8");
    var jsonParts = [];
    var jsonLength = 0;
    var textOut = false;

    function deliver() {
      var list = held;
      held = [];
      for (var i = 0; i < list.length; i++) runCallback(id, { index: index++, message: list[i].message });
    }
    function nextFrame() {
      var mine = ++wait;
      var go = function () {
        if (mine !== wait) return;
        wait++;
        busy = false;
        if (held.length) offer();
      };
      onFrame(go);
      // A hidden page draws no frames.
      later(go, 100);
    }
    function offer() {
      if (busy || !held.length) return;
      var text = false;
      for (var i = 0; i < held.length; i++) if (held[i].joined) text = true;
      deliver();
      // Until the first text is out, nothing waits for a frame: the response's head alone
      // does not hold back the first chunk behind it.
      if (!text && !textOut) return;
      textOut = true;
      busy = true;
      nextFrame();
    }
    function addText(piece) {
      if (piece === "") return;
      var last = held.length ? held[held.length - 1] : null;
      if (last && last.joined) last.message.data += piece;
      else held.push({ joined: true, message: { type: "chunk", data: piece } });
    }
    function endRecord() {
      if (kind === 74) {
        var all = new Uint8Array(jsonLength);
        for (var i = 0, at = 0; i < jsonParts.length; at += jsonParts[i].length, i++) all.set(jsonParts[i], at);
        jsonParts = [];
        jsonLength = 0;
        held.push({ joined: false, message: parse(new Decoder("utf-8").decode(all)) });
      }
      kind = 0;
    }
    function take(bytes) {
      var at = 0;
      while (at < bytes.length) {
        if (kind === 0) {
          while (headLength < 5 && at < bytes.length) head[headLength++] = bytes[at++];
          if (headLength < 5) return;
          headLength = 0;
          kind = head[0];
          left = (head[1] | (head[2] << 8) | (head[3] << 16) | (head[4] << 24)) >>> 0;
          if (kind !== 67 && kind !== 74) throw new Error("unknown record");
          if (left === 0) endRecord();
          continue;
        }
        var n = Math.min(left, bytes.length - at);
        var part = bytes.subarray(at, at + n);
        at += n;
        left -= n;
        // A record's text ends whole: a character is never carried into the next one.
        if (kind === 67) addText(text.decode(part, { stream: left > 0 }));
        else {
          jsonParts.push(part);
          jsonLength += n;
        }
        if (left === 0) endRecord();
      }
    }

    return fetchFromShell(token)
      .then(function (response) {
        var reader = response.body.getReader();
        var pump = function () {
          return reader.read().then(function (r) {
            if (r.done) return;
            take(r.value);
            offer();
            return pump();
          });
        };
        return pump();
      })
      .then(
        function () {
          return null;
        },
        function (e) {
          return "the events of the call could not be read: " + errorText(e);
        },
      )
      .then(function (failure) {
        wait++;
        deliver();
        runCallback(id, { index: index, end: true });
        return failure;
      });
  }

  function invoke(cmd, args, options) {
    var bytes = null;
    var payload = args === undefined ? {} : args;
    if (payload instanceof ArrayBuffer) bytes = new Uint8Array(payload);
    else if (ArrayBuffer.isView(payload)) bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    var message;
    var streams = [];
    try {
      message = bytes
        ? { cmd: String(cmd), bytes: Array.prototype.slice.call(bytes), secret: secret, bodies: true }
        : { cmd: String(cmd), args: stringify(payload), secret: secret, bodies: true };
      if (!bytes) {
        streams = channelArguments(payload).map(function (id) {
          return { id: id, token: newToken() };
        });
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    void options;
    // A channel's messages come as a body of the shell's scheme, read as they arrive; the call's
    // promise settles once they are all delivered, so they come before it as they did as script.
    if (streams.length) {
      message.streams = streams
        .map(function (s) {
          return s.id + ":" + s.token;
        })
        .join(",");
    }
    var reads = streams.map(function (s) {
      return readChannelBody(s.id, s.token);
    });
    return post(message)
      .then(function (reply) {
        var r = typeof reply === "string" ? parse(reply) : reply;
        if (!r || typeof r.body !== "string") return r;
        // A large reply waits on the shell's scheme, read here without becoming script.
        return fetchFromShell(r.body)
          .then(function (response) {
            return response.text();
          })
          .then(parse, function (e) {
            throw "the reply could not be read: " + errorText(e);
          });
      })
      .then(function (r) {
        return Promise.all(reads).then(function (failures) {
          if (r && r.ok) {
            for (var i = 0; i < failures.length; i++) if (failures[i]) throw failures[i];
            return r.value;
          }
          throw r ? r.error : "no reply";
        });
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
