// The windowed backend's test page: it reports through the command
// "page_saw" what reached it over the bridge.
(function () {
  var bridge = window.__TOLVEX_BRIDGE__;
  var label = window.__TOLVEX_TRANSPORT__.label;
  function saw(what, payload) { return bridge.invoke('page_saw', { label: label, what: what, payload: payload }); }
  bridge.event.listen('window-focus-changed', function (e) { saw('focus', e.payload); }, { target: { kind: 'Window', label: label } });
  bridge.event.listen('ping', function (e) { saw('ping', e.payload); }).then(function () {
    return bridge.invoke('echo', { n: 41 });
  }).then(function (v) {
    return saw('echo', v);
  }).then(function () {
    return bridge.invoke('bytes', new Uint8Array([1, 2, 250]));
  }).then(function (buffer) {
    return saw('bytes', Array.from(new Uint8Array(buffer)));
  }).catch(function (e) { saw('error', String(e)); });
})();
