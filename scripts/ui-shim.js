// The extension APIs of the trusted pages (the shell page, the side panel, the options page).
// Those pages were written for a browser extension: they call chrome.storage, chrome.runtime
// ports and chrome.identity, plus window.zeZovoverAR for tabs, windows, downloads, sharing and
// live voice. This script runs before the page's own scripts on every load and maps all of it
// onto the page API (window.__VELMORA__): IPC commands one way, events the other.
(function () {
  'use strict';
  const api = window.__VELMORA__;
  if (!api || typeof api.invoke !== 'function' || typeof api.listen !== 'function') {
    console.error('ui-shim: the page API is missing, so the extension APIs are not available on this page.');
    return;
  }

  const REDIRECT_URI = 'http://localhost:8765/quillet/oauth2';
  const QUOTA_BYTES = 10485760;

  function invoke(cmd, args) {
    return api.invoke(cmd, args || {});
  }

  function report(what) {
    return function (err) {
      console.error('ui-shim: ' + what + ' failed:', err);
    };
  }

  // Fire-and-forget calls still say when they fail.
  function fire(cmd, args) {
    invoke(cmd, args).catch(report(cmd));
  }

  // Every subscription goes through here: the remove function is returned at once, and calling it
  // before listen has settled still removes the handler as soon as it does.
  function subscribe(event, handler, filter) {
    let remove = null;
    let stopped = false;
    api.listen(event, handler, filter).then(
      function (fn) {
        if (stopped) fn();
        else remove = fn;
      },
      report('listening for ' + event));
    return function unsubscribe() {
      stopped = true;
      if (remove) {
        const fn = remove;
        remove = null;
        fn();
      }
    };
  }

  function callEach(listeners, args, what) {
    for (const fn of Array.from(listeners)) {
      try {
        fn.apply(null, args);
      } catch (err) {
        console.error('ui-shim: a ' + what + ' listener failed:', err);
      }
    }
  }

  // With a callback the callback gets the answer and nothing is returned; without one the
  // promise is returned, as the extension APIs do.
  function answer(promise, cb, what, withValue) {
    if (typeof cb !== 'function') return promise;
    promise.then(function (value) {
      if (withValue) cb(value);
      else cb();
    }, report(what));
    return undefined;
  }

  // ---- chrome.storage -------------------------------------------------------------------------

  function storageArea(area) {
    return {
      QUOTA_BYTES: QUOTA_BYTES,
      get: function (keys, cb) {
        if (typeof keys === 'function') {
          cb = keys;
          keys = null;
        }
        if (keys === undefined) keys = null;
        return answer(invoke('storage_get', { area: area, keys: keys }), cb, 'storage_get', true);
      },
      set: function (items, cb) {
        return answer(invoke('storage_set', { area: area, items: items }), cb, 'storage_set', false);
      },
      remove: function (keys, cb) {
        const list = Array.isArray(keys) ? keys : [keys];
        return answer(invoke('storage_remove', { area: area, keys: list }), cb, 'storage_remove', false);
      },
      clear: function (cb) {
        return answer(invoke('storage_clear', { area: area }), cb, 'storage_clear', false);
      },
    };
  }

  // Followed only while the page has a listener: a change of a large value is a large event,
  // and a page that does not listen should not be sent it. A listener may say which keys it
  // reads and whether it reads their old values (addListener(fn, {keys: [...], oldValue: true}));
  // the program then sends this page only the changes of the keys some listener reads, and old
  // values only when one reads them. Without that second argument a listener reads everything.
  const changeListeners = new Map(); // fn -> the keys it reads (null: all) and whether old values
  let stopFollowingChanges = null;
  let followedFilter = null;
  function onStorageChanged(e) {
    const p = (e && e.payload) || {};
    const changes = p.changes || {};
    const area = p.area || 'local';
    for (const [fn, wants] of Array.from(changeListeners)) {
      if (wants.keys && !wants.keys.some(function (k) { return Object.prototype.hasOwnProperty.call(changes, k); })) continue;
      callEach([fn], [changes, area], 'storage.onChanged');
    }
  }
  // What this page reads of the changes: the union of what its listeners read.
  function changeFilter() {
    let keys = [];
    let oldValue = false;
    for (const wants of changeListeners.values()) {
      if (wants.oldValue) oldValue = true;
      if (!wants.keys) keys = null;
      else if (keys) for (const k of wants.keys) if (keys.indexOf(k) < 0) keys.push(k);
    }
    const filter = { oldValue: oldValue };
    if (keys) filter.keys = keys.sort();
    return filter;
  }
  function followChanges() {
    if (changeListeners.size === 0) {
      if (stopFollowingChanges) stopFollowingChanges();
      stopFollowingChanges = null;
      followedFilter = null;
      return;
    }
    const filter = changeFilter();
    const text = JSON.stringify(filter);
    if (stopFollowingChanges && text === followedFilter) return;
    // The new subscription tells the program the new filter before the old one goes, so the
    // page never stops following in between.
    const previous = stopFollowingChanges;
    stopFollowingChanges = subscribe('storage-changed', onStorageChanged, filter);
    followedFilter = text;
    if (previous) previous();
  }
  function listenerWants(options) {
    const o = options && typeof options === 'object' ? options : null;
    if (!o) return { keys: null, oldValue: true };
    const keys = Array.isArray(o.keys) ? o.keys.filter(function (k) { return typeof k === 'string'; }) : null;
    return { keys: keys, oldValue: o.oldValue === true };
  }

  const storage = {
    local: storageArea('local'),
    session: storageArea('session'),
    // There is one computer and no account sync: "sync" is the local area under another name.
    sync: storageArea('local'),
    onChanged: {
      addListener: function (fn, options) {
        if (typeof fn !== 'function') return;
        changeListeners.set(fn, listenerWants(options));
        followChanges();
      },
      removeListener: function (fn) {
        if (!changeListeners.delete(fn)) return;
        followChanges();
      },
      hasListener: function (fn) { return changeListeners.has(fn); },
    },
  };

  // ---- chrome.runtime -------------------------------------------------------------------------

  function newPortId() {
    return 'p_' + Math.random().toString(36).slice(2) + Date.now().toString(36);
  }

  function listenerSet() {
    const set = new Set();
    return {
      set: set,
      api: {
        addListener: function (fn) { if (typeof fn === 'function') set.add(fn); },
        removeListener: function (fn) { set.delete(fn); },
      },
    };
  }

  function connect(info) {
    const portId = newPortId();
    const name = info && info.name ? String(info.name) : '';
    const onMessage = listenerSet();
    const onDisconnect = listenerSet();
    const unsubscribe = subscribe('port-incoming', function (e) {
      const p = e && e.payload;
      if (!p || p.portId !== portId) return;
      callEach(onMessage.set, [p.message], 'port.onMessage');
    });
    fire('port_connect', { portId: portId, name: name });
    return {
      name: name,
      postMessage: function (message) {
        fire('port_post', { portId: portId, message: message === undefined ? null : message });
      },
      disconnect: function () {
        unsubscribe();
        fire('port_disconnect', { portId: portId });
      },
      onMessage: onMessage.api,
      // Kept for pages that register one; the program never ends a port from its side.
      onDisconnect: onDisconnect.api,
    };
  }

  const runtime = {
    id: 'ai-velmora-os-desktop',
    lastError: null,
    connect: connect,
    onMessage: { addListener: function () {}, removeListener: function () {} },
    sendMessage: function () { return Promise.resolve(); },
    openOptionsPage: function (cb) {
      fire('open_options');
      if (typeof cb === 'function') cb();
    },
    getURL: function (path) { return path === undefined || path === null ? '' : String(path); },
    getManifest: function () { return { version: '1.0.0', name: 'AI Velmora' }; },
  };

  // ---- chrome.identity ------------------------------------------------------------------------

  const identity = {
    getRedirectURL: function () { return REDIRECT_URI; },
    launchWebAuthFlow: function (opts, cb) {
      const o = opts || {};
      const args = { url: o.url, interactive: o.interactive !== false, redirectUri: o.redirectUri || null };
      invoke('identity_launch', args).then(function (result) {
        const r = result || { url: null, error: 'Sign-in failed.' };
        runtime.lastError = r.error ? { message: r.error } : null;
        try {
          if (typeof cb === 'function') cb(r.url || undefined);
        } finally {
          runtime.lastError = null;
        }
      }, report('identity_launch'));
    },
  };

  const chrome = window.chrome && typeof window.chrome === 'object' ? window.chrome : {};
  chrome.storage = storage;
  chrome.runtime = runtime;
  chrome.identity = identity;
  window.chrome = chrome;

  // ---- window.zeZovoverAR -----------------------------------------------------------------------

  function orNull(v) { return v === undefined ? null : v; }
  function onEvent(event, pick) {
    return function (cb) {
      return subscribe(event, function (e) {
        if (typeof cb === 'function') cb(pick(e ? e.payload : undefined));
      });
    };
  }
  const same = function (p) { return p; };

  window.zeZovoverAR = {
    platform: 'desktop',
    hasTabs: true,
    hasWindows: true,
    hasDownloads: true,

    cloudWorkspace: function () { return invoke('cloud_workspace'); },
    cloudMeetingCreate: function (title) { return invoke('cloud_meeting_create', { title: title || null }); },

    shareCreate: function (path, label) { return invoke('share_create', { path: path || null, label: label || null }); },
    shareRemove: function (shareId) { return invoke('share_remove', { shareId: shareId }); },
    shareSetMode: function (shareId, writable) { return invoke('share_set_mode', { shareId: shareId, writable: !!writable }); },
    shareList: function () { return invoke('share_list'); },
    shareMount: function (shareId, label, host, letter) {
      return invoke('share_mount', { shareId: shareId, label: label || null, host: host || null, letter: letter || null });
    },
    shareUnmount: function (shareId) { return invoke('share_unmount', { shareId: shareId }); },
    shareInstallDrive: function () { return invoke('share_install_drive'); },

    openCloud: function (path) {
      return invoke('tabs_create', { url: 'ql://localhost/go?path=' + encodeURIComponent(path || '/app'), active: true });
    },
    newTab: function (url) { return invoke('tabs_create', { url: orNull(url), active: true }); },
    switchTab: function (id) { fire('tabs_switch', { tabId: id }); },
    closeTab: function (id) { fire('tabs_remove', { tabId: id }); },
    navigate: function (id, url) { fire('tabs_navigate', { tabId: orNull(id), url: url }); },
    back: function (id) { fire('tabs_back', { tabId: orNull(id) }); },
    forward: function (id) { fire('tabs_forward', { tabId: orNull(id) }); },
    reload: function (id) { fire('tabs_reload', { tabId: orNull(id) }); },
    stop: function (id) { fire('tabs_stop', { tabId: orNull(id) }); },
    find: function (id, text, opts) { fire('tabs_find', { tabId: id, text: text, opts: opts || {} }); },
    stopFind: function (id) { fire('tabs_find_stop', { tabId: id }); },
    onTabState: onEvent('tabs-state', same),
    reportViewport: function (rect) {
      const r = rect || {};
      fire('shell_viewport', { browser: r.browser, sidebar: r.sidebar });
    },
    reportSidebarWidth: function () {},
    ready: function () { fire('shell_ready'); },
    openOptions: function () { fire('open_options'); },
    // anchor: the menu button's {x, y, w, h} in the window, under which the menu opens.
    openAppMenu: function (anchor) { fire('shell_open_app_menu', anchor ? { anchor: anchor } : {}); },
    settingsHealth: function () { return invoke('settings_health'); },

    queryHistory: function (q) { return invoke('history_query', { q: q || '' }); },
    listBookmarks: function () { return invoke('bookmark_list'); },
    addBookmark: function (b) {
      const v = b || {};
      return invoke('bookmark_add', { url: v.url, title: v.title || v.url });
    },
    removeBookmark: function (url) { return invoke('bookmark_remove', { url: url }); },
    onBookmarks: onEvent('bookmarks-changed', function (p) { return p ? p.list : undefined; }),

    onDownload: onEvent('download-event', same),
    openDownload: function (path, reveal) { fire('download_open', { path: path, reveal: !!reveal }); },

    avatarLiveStart: function (options) {
      const o = options || {};
      return invoke('avatar_live_start', {
        character: o.character || 'nimu',
        scenario: o.scenario || '',
        voice: o.voice || 'Zephyr',
      });
    },
    avatarLiveAudio: function (sessionId, audio) { return invoke('avatar_live_audio', { sessionId: sessionId, audio: audio }); },
    avatarLiveText: function (sessionId, text) { return invoke('avatar_live_text', { sessionId: sessionId, text: text }); },
    avatarLiveStop: function (sessionId) { return invoke('avatar_live_stop', { sessionId: sessionId }); },
    onAvatarLive: onEvent('avatar-live-event', function (p) { return p || {}; }),

    onCommand: onEvent('app-command', same),
    onTheme: onEvent('app-theme', same),
  };

  // ---- links open with the desktop's programs ---------------------------------------------------

  function isWebAddress(text) {
    return /^https?:\/\//i.test(text);
  }

  // The opener takes only a lower-case scheme; "HTTPS://" is the same address.
  function withLowerScheme(text) {
    const colon = text.indexOf(':');
    return text.slice(0, colon).toLowerCase() + text.slice(colon);
  }

  const previousOpen = window.open;
  window.open = function (url) {
    if (url !== undefined && url !== null && isWebAddress(String(url))) {
      fire('open_external', { url: withLowerScheme(String(url)) });
      return null;
    }
    return previousOpen.apply(window, arguments);
  };

  // A plain left click on a link that would open a new window (target "_blank", or Ctrl or Shift
  // held) goes to the desktop's program for web, mail and telephone links instead. Listened for
  // on the window, after the page's own handlers: a click the page has handled is left alone, and
  // so is every other link. Only the trusted views run this script, so the opener this relies on
  // is always granted where the click is stopped.
  const OPENED_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target;
    const anchor = start && typeof start.closest === 'function' ? start.closest('a[href]') : null;
    if (!anchor) return;
    if (anchor.getAttribute('target') !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch (err) {
      return;
    }
    if (OPENED_SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    fire('plugin:opener|open_url', { url: url.href });
  });

  // Last: events kept for this view until now are delivered once it subscribes. The page's own
  // scripts have not run yet at this point, so wait until they have (DOMContentLoaded follows
  // the parser-inserted and deferred scripts); otherwise the queued events would find none of
  // the page's listeners and be lost.
  function subscribeToBus() {
    fire('bus_subscribe');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', subscribeToBus, { once: true });
  else subscribeToBus();
})();
