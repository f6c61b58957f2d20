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
  // Taken before page scripts run, as the functions they are now.
  var sliceText = Function.prototype.call.bind(String.prototype.slice);
  // The page channel from the program's extension, taken before any page script can see it (an
  // extension that refuses the channel leaves the text saying why instead).
  var takeChannel = window.__velmoraPageChannel;
  try {
    delete window.__velmoraPageChannel;
  } catch (e) {
    takeChannel = null;
  }
  // Why the program could not set its extension up, when it knows (replaced by the shell).
  var moduleProblem = "__VELMORA_PAGE_MODULE_PROBLEM__";
  if (moduleProblem === "__VELMORA_PAGE_" + "MODULE_PROBLEM__") moduleProblem = "";
  // One decoder for every record's JSON text (a decode without the stream option starts afresh),
  // made and its decode taken before page scripts run.
  var utf8 = new window.TextDecoder("utf-8");
  var decodeUtf8 = utf8.decode.bind(utf8);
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

  // A call's tokens: 128 random bits each, as hex.
  var HEX = [];
  for (var h = 0; h < 256; h++) HEX.push((h < 16 ? "0" : "") + h.toString(16));
  var tokenBytes = new Uint8Array(16);
  function newToken() {
    randomFill(tokenBytes);
    var hex = "";
    for (var i = 0; i < 16; i++) hex += HEX[tokenBytes[i]];
    return hex;
  }

  // The channels among a call's top-level arguments (a Channel object or its "__CHANNEL__:<id>" text).
  function channelArguments(payload) {
    var ids = [];
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return ids;
    var keys = Object.keys(payload);
    for (var k = 0; k < keys.length; k++) {
      var v = payload[keys[k]];
      var text = typeof v === "string" ? v : v && typeof v === "object" && typeof v.toJSON === "function" ? v.toJSON() : null;
      var m = typeof text === "string" && text.length > 12 && text.charCodeAt(0) === 95 ? CHANNEL.exec(text) : null;
      if (m && ids.indexOf(Number(m[1])) < 0) ids.push(Number(m[1]));
    }
    return ids;
  }

  // The page channel: bytes the program writes for this document (a call's channel messages),
  // handed over by the program's extension in the web process in large pieces (a Uint8Array, how
  // much of it was read, and the chunk texts it decoded). Records: a kind byte, the payload's
  // length (4 bytes, little endian), the body's token (32 hex digits), the payload. "T" a chunk's
  // text (no payload: the text is the next of the texts handed over, with this piece or before),
  // "J" another channel message as JSON, "E" a body's end, "A" a call's answer. Each body's
  // reader (by token) takes its records' bytes as they come; a record may be cut anywhere
  // between two pieces. (Large replies travel on a socket of their own, parsed by the
  // extension: takeReply below.)
  var readers = new Map();
  var HEAD = 37;
  var head = new Uint8Array(HEAD);
  var headLength = 0;
  var kind = 0;
  var left = 0;
  var current = null;
  var currentToken = new Uint8Array(32);
  var touched = [];
  function tokenOf(bytes, at) {
    var same = current !== null;
    for (var i = 0; i < 32 && same; i++) same = bytes[at + i] === currentToken[i];
    if (same) return current;
    currentToken.set(bytes.subarray(at, at + 32));
    current = readers.get(String.fromCharCode.apply(null, currentToken)) || null;
    return current;
  }
  function startRecord(bytes, at) {
    kind = bytes[at];
    left = (bytes[at + 1] | (bytes[at + 2] << 8) | (bytes[at + 3] << 16) | (bytes[at + 4] << 24)) >>> 0;
    var reader = tokenOf(bytes, at + 5);
    if (reader && !reader.touched) {
      reader.touched = true;
      touched.push(reader);
    }
  }
  var texts = [];
  var textAt = 0;
  function takeChannelBytes(array, length, decoded) {
    if (array !== null) channelUsed = true;
    else if (!channelUsed) channelProblem("the program refused this page's channel before anything came on it (its extension is not of the program's build)");
    if (array === null) {
      // The program closed the channel: every body still being read ends, failed; later calls go
      // as script messages.
      sendCall = null;
      texts = [];
      textAt = 0;
      var all = Array.from(readers.values());
      readers.clear();
      current = null;
      all.forEach(function (r) {
        r.end("the program closed the page's channel");
      });
      var waiting = Array.from(replies.values());
      replies.clear();
      waiting.forEach(function (r) {
        r.fail(new Error("the program closed the page's channel"));
      });
      return;
    }
    var bytes = length < array.length ? array.subarray(0, length) : array;
    for (var t = 0; t < decoded.length; t++) texts.push(decoded[t]);
    var at = 0;
    while (at < bytes.length) {
      if (kind === 0) {
        if (headLength === 0 && bytes.length - at >= HEAD) {
          startRecord(bytes, at);
          at += HEAD;
        } else {
          while (headLength < HEAD && at < bytes.length) head[headLength++] = bytes[at++];
          if (headLength < HEAD) break;
          headLength = 0;
          startRecord(head, 0);
        }
      } else {
        var n = Math.min(left, bytes.length - at);
        left -= n;
        if (current) current.part(kind, bytes.subarray(at, at + n));
        at += n;
      }
      if (left === 0 && kind !== 0) {
        var done = current;
        var ended = kind;
        kind = 0;
        if (ended === 84) {
          // A text record: its chunk text, decoded by the extension, is the next of the texts.
          var piece = texts[textAt++];
          if (textAt === texts.length) {
            texts = [];
            textAt = 0;
          }
          if (done) done.part(ended, piece);
        }
        if (done && ended === 69) {
          readers.delete(done.token);
          current = null;
          done.end(null);
        } else if (done) done.record(ended);
      }
    }
    var list = touched;
    touched = [];
    for (var i = 0; i < list.length; i++) {
      list[i].touched = false;
      list[i].offer();
    }
  }

  // One body on the channel under `token`; its records go to `reader`.
  function expectBody(token, reader) {
    reader.token = token;
    reader.touched = false;
    readers.set(token, reader);
    return reader;
  }

  // A channel's messages from its body, to the channel's callback as {index, message}, then its
  // end mark. Chunks that arrive together are joined; after a delivery, what follows waits for the
  // next frame (the first piece and the end never wait). `done` resolves with null, or the text of
  // why the body could not be read.
  function channelBody(id, token) {
    var index = 0;
    var held = [];
    var busy = false;
    var wait = 0;
    var jsonParts = [];
    var textOut = false;
    var settle;
    var done = new Promise(function (resolve) {
      settle = resolve;
    });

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
    function part(kind, bytes) {
      if (kind === 84) {
        var piece = bytes;
        if (piece === "") return;
        var tail = held.length ? held[held.length - 1] : null;
        if (tail && tail.joined) tail.message.data += piece;
        else held.push({ joined: true, message: { type: "chunk", data: piece } });
      } else if (kind === 74) jsonParts.push(bytes);
    }
    function record(kind) {
      if (kind !== 74) return;
      var all = joinBytes(jsonParts);
      jsonParts = [];
      held.push({ joined: false, message: parse(decodeUtf8(all)) });
    }
    function end(failure) {
      wait++;
      deliver();
      runCallback(id, { index: index, end: true });
      settle(failure ? "the events of the call could not be read: " + failure : null);
    }
    expectBody(token, { part: part, record: record, offer: offer, end: end });
    return done;
  }

  function joinBytes(parts) {
    if (parts.length === 1) return parts[0];
    var length = 0;
    for (var i = 0; i < parts.length; i++) length += parts[i].length;
    var all = new Uint8Array(length);
    for (var j = 0, at = 0; j < parts.length; at += parts[j].length, j++) all.set(parts[j], at);
    return all;
  }

  // A reply's value from what the extension read of its tape: one step per item in order, four
  // numbers each (the tag; a string's place in `strings` (lists of 256), a list's or object's
  // count, or a number's place in `numbers`; 0; the member's key number, 0 in a list); each key
  // one of `keys` (ending at its `keyEnds`). Every object and list goes into its
  // parent as it is made, as JSON.parse would make them (the key "__proto__" never comes). Steps
  // whose counts do not match the items they have (a list left open, an item after the value is
  // whole) throw: such a value is never handed on.
  function valueOfTape(steps, numbers, strings, keys, keyEnds) {
    var names = [];
    for (var k = 0, from = 0; k < keyEnds.length; from = keyEnds[k], k++) names.push(sliceText(keys, from, keyEnds[k]));
    var root = null;
    var open = [];
    var top = null;
    var isList = false;
    var left = 0;
    // `left` is 0 between items only once the value is whole (an open list's parents are on `open`).
    for (var i = 0; i < steps.length; i += 4) {
      if (i > 0 && left === 0) throw new Error("items after the value");
      var tag = steps[i];
      var a = steps[i + 1];
      var v;
      switch (tag) {
        case 115: // s
          v = strings[a >> 8][a & 255];
          break;
        case 100: // d
          v = numbers[a];
          break;
        case 111: // o
          v = {};
          break;
        case 97: // a
          v = [];
          break;
        case 116: // t
          v = true;
          break;
        case 102: // f
          v = false;
          break;
        default:
          v = null;
      }
      if (top === null) root = v;
      else {
        if (isList) top[top.length] = v;
        else top[names[steps[i + 3] - 1]] = v;
        left--;
      }
      if ((tag === 111 || tag === 97) && a > 0) {
        if (top !== null) open.push({ top: top, isList: isList, left: left });
        top = v;
        isList = tag === 97;
        left = a;
      }
      while (top !== null && left === 0 && open.length) {
        var parent = open.pop();
        top = parent.top;
        isList = parent.isList;
        left = parent.left;
      }
    }
    if (steps.length < 4 || left !== 0) throw new Error("the value is not whole");
    return root;
  }

  // Large replies, read by the extension and handed over whole with their token: parsed there, or
  // as the steps of a tape to build here.
  var replies = new Map();
  function takeReply(token, value, steps, numbers, strings, keys, keyEnds) {
    var reader = replies.get(token);
    replies.delete(token);
    if (!reader) return;
    if (steps) {
      try {
        value = valueOfTape(steps, numbers, strings, keys, keyEnds);
      } catch (e) {
        value = null;
      }
    }
    if (value && typeof value === "object") reader.settle(value);
    else reader.fail(new Error("the reply was not JSON"));
  }
  function replyBody(token) {
    var reader = {};
    reader.done = new Promise(function (resolve, reject) {
      reader.settle = resolve;
      reader.fail = reject;
    });
    replies.set(token, reader);
    return reader;
  }

  // The answer to a call sent on the channel: an "A" record with its reply's JSON text under the
  // call's token, or, for a large one, the reply the extension read and parsed.
  function answerOf(token, replyReader) {
    return new Promise(function (resolve, reject) {
      var parts = [];
      expectBody(token, {
        part: function (kind, bytes) {
          if (kind === 65) parts.push(bytes);
        },
        record: function (kind) {
          if (kind !== 65) return;
          readers.delete(token);
          if (current && current.token === token) current = null;
          replies.delete(token);
          try {
            resolve(parse(decodeUtf8(joinBytes(parts))));
          } catch (e) {
            reject(e);
          }
        },
        offer: function () {},
        end: function (failure) {
          reject(new Error(failure || "the call ended without an answer"));
        },
      });
      replyReader.done.then(function (r) {
        readers.delete(token);
        if (current && current.token === token) current = null;
        resolve(r);
      }, reject);
    }).then(null, function (e) {
      throw "the reply could not be read: " + errorText(e);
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
        ? { cmd: String(cmd), bytes: Array.prototype.slice.call(bytes), secret: secret }
        : { cmd: String(cmd), args: stringify(payload), secret: secret };
      if (!bytes && sendCall) {
        streams = channelArguments(payload).map(function (id) {
          return { id: id, token: newToken() };
        });
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    void options;
    // Without the page channel (the program's extension is missing) everything goes as script
    // messages. With it, the call itself goes on the channel, and its answer, its channel's
    // messages and a large reply come back on it, read as they arrive; the call's promise settles
    // once they are all delivered, so they come before it as they did as script.
    if (sendCall) message.reply = newToken();
    if (streams.length) {
      message.streams = streams
        .map(function (s) {
          return s.id + ":" + s.token;
        })
        .join(",");
    }
    // The call goes out first, its readers are set up after: nothing it brings back is delivered
    // before this function returns (deliveries are tasks of the page's loop).
    var written = sendCall !== null ? sendCall(stringify(message)) : false;
    // A call longer than the channel's bound is refused whole, before any of it is written: this
    // call fails, the channel and every other call on it go on.
    if (written === "too_long") return Promise.reject(CALL_TOO_LARGE);
    var sent = written === true;
    var replyReader = sendCall ? replyBody(message.reply) : null;
    var reads = streams.map(function (s) {
      return channelBody(s.id, s.token);
    });
    // The bodies of a call the program could not take (its channel closed meanwhile) end here.
    var unread = function () {
      streams.forEach(function (s) {
        var r = readers.get(s.token);
        readers.delete(s.token);
        if (r) r.end(null);
      });
    };
    var replied = sent
      ? answerOf(message.reply, replyReader)
      : post(message).then(function (reply) {
          var r = typeof reply === "string" ? parse(reply) : reply;
          if (replyReader && !(r && r.body === message.reply)) replies.delete(message.reply);
          if (!r || r.body !== message.reply || !replyReader) return r;
          return replyReader.done.then(null, function (e) {
            throw "the reply could not be read: " + errorText(e);
          });
        });
    return replied
      .then(function (r) {
        if (r && r.unread) unread();
        return r;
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

  // Why this page has no channel (it then works through script messages): told once to whoever
  // watches (the interface logs it); null while it has one.
  var problem = null;
  var problemWatchers = [];
  var channelUsed = false;
  function channelProblem(text) {
    if (problem !== null) return;
    problem = String(text);
    problemWatchers.forEach(function (watch) {
      try {
        watch(problem);
      } catch (e) {
        console.error(e);
      }
    });
  }
  function watchPageChannel(watch) {
    if (typeof watch !== "function") return;
    problemWatchers.push(watch);
    if (problem !== null) watch(problem);
  }

  var CALL_TOO_LARGE = "the request is too large to hand to the program (more than 256 MiB)";

  // The function that writes a call on the channel (null: refused, or no extension).
  var sendCall = null;
  if (typeof takeChannel === "function") {
    var send = takeChannel(takeChannelBytes, takeReply);
    if (typeof send === "function") sendCall = send;
    else channelProblem("the page extension refused to give this page its channel");
  } else if (typeof takeChannel === "string") {
    channelProblem(takeChannel);
  } else if (moduleProblem) {
    channelProblem(moduleProblem);
  } else {
    channelProblem("the page extension offered this page no channel (it was not loaded)");
  }

  var internals = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    watchPageChannel: watchPageChannel,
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
