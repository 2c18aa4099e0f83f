// Keeps the tab strip current: reports the page's address, title, icon and load state through
// the page bridge. Everything it reads is DOM state, so it runs in the isolated script world
// with the rest of the tab script and leaks nothing into the page.
(function () {
  'use strict';
  if (window.top !== window) return;
  var api = window.__VELMORA__;
  if (!api || typeof api.invoke !== 'function') return;
  var invoke = api.invoke;

  function report(extra) {
    var payload = { url: location.href, title: document.title };
    for (var key in extra) {
      if (Object.prototype.hasOwnProperty.call(extra, key)) payload[key] = extra[key];
    }
    try {
      invoke('page_bridge', { kind: 'report', payload: payload }).catch(function () {});
    } catch (e) {
      // A lost report is made good by the next one.
    }
  }

  function favicon() {
    try {
      var links = document.querySelectorAll('link[rel]');
      for (var i = 0; i < links.length; i++) {
        var rel = (links[i].getAttribute('rel') || '').trim().toLowerCase();
        if (rel === 'shortcut icon' || rel.split(/\s+/).indexOf('icon') >= 0) return links[i].href;
      }
      if (!location.origin || location.origin === 'null') return '';
      return location.origin + '/favicon.ico';
    } catch (e) {
      return '';
    }
  }

  report({});
  document.addEventListener('DOMContentLoaded', function () {
    report({ favicon: favicon() });
  });
  window.addEventListener('load', function () {
    report({ loaded: true, favicon: favicon() });
  });

  // Single-page sites change their title and address without a load.
  var lastTitle = document.title;
  var lastUrl = location.href;
  setInterval(function () {
    if (document.title !== lastTitle) {
      lastTitle = document.title;
      report({});
    }
    if (location.href !== lastUrl) {
      lastUrl = location.href;
      report({ loaded: true, favicon: favicon() });
    }
  }, 800);
})();
