// window.__PELMORA__: the page-side API of the shell (events and commands), injected into every
// page at document start, before the page's own scripts.
(function () {
  'use strict';
  if (window.__PELMORA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.pelmora_ipc : undefined;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextListener = 1;
  var EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject(new Error('the shell is not reachable from this page')); return; }
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) { reject(e); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      try { post(text); } catch (e) { pending.delete(id); reject(e); }
    });
  }
  function checkName(name) {
    if (typeof name !== 'string' || !EVENT_NAME.test(name)) {
      throw new Error('invalid event name: ' + String(name) +
                      " (allowed: letters, digits, '-', '/', ':', '_')");
    }
  }
  function emit(name, payload) {
    try { checkName(name); } catch (e) { return Promise.reject(e); }
    return invoke('event:emit', { event: name, payload: payload });
  }
  function emitTo(target, name, payload) {
    try { checkName(name); } catch (e) { return Promise.reject(e); }
    if (typeof target === 'object' && target !== null && typeof target.label === 'string') {
      target = target.label;
    }
    return invoke('event:emit_to', { target: String(target), event: name, payload: payload });
  }
  function listen(name, handler) {
    try { checkName(name); } catch (e) { return Promise.reject(e); }
    if (typeof handler !== 'function') return Promise.reject(new Error('handler must be a function'));
    var id = nextListener++;
    listeners.set(id, { event: name, handler: handler });
    return invoke('event:listen', { event: name, handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return invoke('event:unlisten', { event: name, id: id });
      };
    }, function (err) { listeners.delete(id); throw err; });
  }
  function settle(text) {
    var m = JSON.parse(text);
    var call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.value); else call.reject(new Error(String(m.value)));
  }
  function deliver(text) {
    var m = JSON.parse(text);
    var l = listeners.get(m.id);
    if (!l || l.event !== m.event) return;
    try {
      l.handler({ event: m.event, id: m.id, payload: m.payload });
    } catch (e) {
      console.error(e);
    }
  }
  Object.defineProperty(window, '__PELMORA_INTERNALS__', {
    value: Object.freeze({ settle: settle, deliver: deliver })
  });
  window.__PELMORA__ = {
    core: { invoke: invoke },
    event: { emit: emit, emitTo: emitTo, listen: listen }
  };
})();
