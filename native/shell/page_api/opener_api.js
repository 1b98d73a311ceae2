// window.__PELMORA__.opener, and the link clicks it opens outside the application.
(function () {
  'use strict';
  var api = window.__PELMORA__;
  if (!api || api.opener) return;
  var invoke = api.core.invoke;
  api.opener = {
    openUrl: function (url) { return invoke('opener:open_url', { url: String(url) }); },
    openPath: function (path) { return invoke('opener:open_path', { path: String(path) }); },
    revealItemInDir: function (path) {
      return invoke('opener:reveal_item_in_dir', { path: String(path) });
    }
  };
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  // Bubble phase on the document: the page's own handlers have run and may have cancelled it.
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    var link = el && el.closest ? el.closest('a[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (err) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.opener.openUrl(url.href).catch(function (err) { console.error(err); });
  });
})();
