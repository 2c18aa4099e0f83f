// Runtime messaging for the tab script, in the manner of an extension's content script: native
// code hands a request to window.__avoContentDeliver, the chrome.runtime.onMessage listeners
// answer it, and the answer goes back through the page bridge. This runs in the tab's isolated
// script world, so the page itself can neither see these functions nor answer in their place.
(function () {
  'use strict';
  if (window.top !== window) return;
  var api = window.__VELMORA__;
  if (!api || typeof api.invoke !== 'function') return;
  var invoke = api.invoke;
  var RUNTIME_ID = 'ai-velmora-os-desktop';

  var chromeObject = window.chrome && typeof window.chrome === 'object' ? window.chrome : {};
  if (!chromeObject.runtime || typeof chromeObject.runtime !== 'object') chromeObject.runtime = {};
  if (!chromeObject.runtime.id) chromeObject.runtime.id = RUNTIME_ID;

  var listeners = new Set();
  chromeObject.runtime.onMessage = {
    addListener: function (fn) {
      if (typeof fn === 'function') listeners.add(fn);
    },
    removeListener: function (fn) {
      listeners.delete(fn);
    },
    hasListener: function (fn) {
      return listeners.has(fn);
    },
  };
  window.chrome = chromeObject;

  function errorText(err) {
    if (err && typeof err.message === 'string' && err.message !== '') return err.message;
    return String(err);
  }

  window.__avoContentDeliver = function (reqId, msg) {
    var answered = false;
    function respond(resp) {
      if (answered) return;
      answered = true;
      try {
        var payload = { reqId: reqId, resp: resp === undefined ? null : resp };
        invoke('page_bridge', { kind: 'response', payload: payload }).catch(function () {});
      } catch (e) {
        // The answer is lost; native code gives up at its deadline.
      }
    }
    var sender = { id: RUNTIME_ID };
    var keptOpen = false;
    Array.from(listeners).forEach(function (fn) {
      try {
        if (fn(msg, sender, respond) === true) keptOpen = true;
      } catch (err) {
        respond({ ok: false, error: errorText(err) });
      }
    });
    if (!keptOpen && !answered) {
      var action = msg === null || msg === undefined ? undefined : msg.action;
      respond({ ok: false, error: 'No content handler for ' + action });
    }
  };
})();
