// window.__PELMORA__.event.restored, for one load of a page after its web process ended: the
// events the shell retained, read-only. The shell puts a JavaScript string literal holding them
// as JSON in place of the placeholder below, so that nothing of the state is ever script text.
(function () {
  'use strict';
  var api = window.__PELMORA__;
  if (!api || !api.event || Object.prototype.hasOwnProperty.call(api.event, 'restored')) return;
  function freeze(value) {
    if (value !== null && typeof value === 'object') {
      Object.keys(value).forEach(function (k) { freeze(value[k]); });
      Object.freeze(value);
    }
    return value;
  }
  Object.defineProperty(api.event, 'restored', {
    value: freeze(JSON.parse(RESTORED_STATE_LITERAL)),
    enumerable: true
  });
})();
