// The bridge between a page and the native side, the same for every backend.
// The backend provides `window.__TOLVEX_TRANSPORT__.send(request, bytes)` and
// calls `window.__TOLVEX_BRIDGE__.receive(message, bytes)` for each message
// from the native side: an answer, an event or a channel message.
(function () {
  if (window.__TOLVEX_BRIDGE__) return;
  var nextId = 1;
  var callbacks = new Map();

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function run(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }

  function toBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  // The largest request the native side reads (its JSON text in UTF-8 plus
  // its raw bytes); a larger one is refused here and never sent.
  var kMaxRequestBytes = 64 * 1024 * 1024;
  function utf8Length(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }

  // invoke resolves with the JSON value (or an ArrayBuffer for raw bytes) and
  // rejects with the failure value ("request too large" for a request over
  // the native side's limit).
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var callback = transformCallback(function (v) { unregisterCallback(error); resolve(v); }, true);
      var error = transformCallback(function (v) { unregisterCallback(callback); reject(v); }, true);
      var bytes = toBytes(args);
      var request = { cmd: cmd, callback: callback, error: error };
      if (!bytes) request.payload = args === undefined ? {} : args;
      var text = JSON.stringify(request);
      if ((bytes ? bytes.byteLength : 0) + utf8Length(text) > kMaxRequestBytes) {
        unregisterCallback(callback);
        unregisterCallback(error);
        reject('request too large');
        return;
      }
      window.__TOLVEX_TRANSPORT__.send(text, bytes);
    });
  }

  // A progress channel: pass it as an argument; messages reach `onmessage` in order.
  function Channel(onmessage) {
    var self = this;
    var expected = 0;
    var pending = new Map();
    self.onmessage = onmessage || function () {};
    self.id = transformCallback(function (m) {
      pending.set(m.index, m.message);
      while (pending.has(expected)) {
        var message = pending.get(expected);
        pending.delete(expected);
        expected++;
        self.onmessage(message);
      }
    });
  }
  Channel.prototype.toJSON = function () { return '__channel__:' + this.id; };

  var listeners = new Map();  // eventId -> { event, handler }

  // target: a label string, or { kind: 'Any' | 'AnyLabel' | 'Window', label }.
  function listen(event, handler, options) {
    var target = (options && options.target) || { kind: 'Any' };
    if (typeof target === 'string') target = { kind: 'AnyLabel', label: target };
    var handlerId = transformCallback(handler);
    return invoke('plugin:event|listen', { event: event, target: target, handler: handlerId }).then(function (eventId) {
      listeners.set(eventId, { event: event, handler: handlerId });
      return function () { return unlisten(event, eventId); };
    });
  }
  function once(event, handler, options) {
    var unlistenFn = null;
    return listen(event, function (e) {
      if (unlistenFn) unlistenFn();
      handler(e);
    }, options).then(function (fn) { unlistenFn = fn; return fn; });
  }
  function unlisten(event, eventId) {
    var entry = listeners.get(eventId);
    if (entry) { unregisterCallback(entry.handler); listeners.delete(eventId); }
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  // message: { kind: 'answer', callback, error, ok, value? } (bytes carry a raw answer),
  // { kind: 'event', handler, event, id, payload }, { kind: 'channel', channel, index, value? }.
  function receive(message, bytes) {
    var body = bytes ? bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) : message.value;
    if (message.kind === 'answer') {
      run(message.ok ? message.callback : message.error, body);
    } else if (message.kind === 'event') {
      run(message.handler, { event: message.event, id: message.id, payload: message.payload });
    } else if (message.kind === 'channel') {
      run(message.channel, { index: message.index, message: body });
    }
  }

  window.__TOLVEX_BRIDGE__ = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    Channel: Channel,
    event: { listen: listen, once: once, unlisten: unlisten, emit: emit },
    receive: receive,
  };
})();
