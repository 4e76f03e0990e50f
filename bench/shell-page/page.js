// The shell benchmark's page, shown by the program's host and by the bare
// peer alike. With `?trips=N` it makes N sequential page -> native -> page
// round trips (after a warm-up), timed in batches of 100, and reports the
// median batch's time per trip; without it the page only sits there.
//
// The program's bridge carries the calls when it is there ("echo" answers
// {n: n + 1}); else the peer's message handler "bench", which answers by
// evaluating window.__benchAnswer(id, {n: n + 1}).
(function () {
  var trips = Number(new URLSearchParams(location.search).get('trips') || 0);
  if (!(trips > 0)) return;
  var bridge = window.__TOLVEX_BRIDGE__;
  var call;
  var report;
  if (bridge) {
    call = function (n) { return bridge.invoke('echo', { n: n }); };
    report = function (result) { return bridge.invoke('bench_done', { result: result }); };
  } else {
    var handler = window.webkit.messageHandlers.bench;
    var waiting = new Map();
    var next = 0;
    window.__benchAnswer = function (id, value) {
      var resolve = waiting.get(id);
      waiting.delete(id);
      if (resolve) resolve(value);
    };
    call = function (n) {
      return new Promise(function (resolve) {
        next += 1;
        waiting.set(next, resolve);
        handler.postMessage({ id: next, n: n });
      });
    };
    report = function (result) { handler.postMessage({ done: result }); return Promise.resolve(); };
  }
  var batch = 100;
  async function run() {
    var n = 0;
    for (var i = 0; i < 200; i += 1) n = (await call(n)).n;
    var perTrip = [];
    var batches = Math.max(1, Math.round(trips / batch));
    for (var b = 0; b < batches; b += 1) {
      var start = performance.now();
      for (var j = 0; j < batch; j += 1) n = (await call(n)).n;
      perTrip.push((performance.now() - start) / batch);
    }
    perTrip.sort(function (x, y) { return x - y; });
    // n counts every answer: a lost or wrong one shows as a short count.
    await report(JSON.stringify({ trips: batches * batch, answered: n - 200,
                                  median_ms: perTrip[Math.floor(perTrip.length / 2)], best_ms: perTrip[0] }));
  }
  run().catch(function (e) { report(JSON.stringify({ error: String(e) })); });
})();
