// Development shell page: the tab strip, the address bar and the download list of the built-in
// browser. Everything shown comes from the program's events ("tabs-state", "download-event");
// every button is an IPC command. The tab web views and the side panel are native views laid
// over the two empty areas of this page, whose places the page reports.
'use strict';
(function () {
  const api = window.__VELMORA__;
  const $ = (id) => document.getElementById(id);
  const status = $('status');

  function say(text, isError) {
    status.textContent = text || '';
    status.classList.toggle('error', !!isError);
  }

  if (!api) {
    say('The page API is missing.', true);
    return;
  }

  function call(cmd, args) {
    return api.invoke(cmd, args || {}).catch((err) => {
      say(String(err), true);
      throw err;
    });
  }
  const fire = (cmd, args) => call(cmd, args).catch(() => {});

  let tabs = [];
  let activeId = null;
  const active = () => tabs.find((t) => t.id === activeId) || null;

  // --- tab strip --------------------------------------------------------------------------
  function tabTitle(t) {
    if (t.title) return t.title;
    if (t.display && t.display !== 'about:blank') return t.display;
    return t.url.startsWith('ql://localhost/newtab') ? 'New Tab' : 'Untitled';
  }

  function renderTabs() {
    const strip = $('tabs');
    strip.textContent = '';
    for (const t of tabs) {
      const el = document.createElement('div');
      el.className = 'tab' + (t.id === activeId ? ' active' : '');
      el.setAttribute('role', 'tab');
      el.setAttribute('aria-selected', String(t.id === activeId));
      el.dataset.tabId = String(t.id);
      el.title = t.display || t.url;
      if (t.loading) {
        const spin = document.createElement('span');
        spin.className = 'spinner';
        el.appendChild(spin);
      }
      const title = document.createElement('span');
      title.className = 'title';
      title.textContent = tabTitle(t);
      el.appendChild(title);
      const close = document.createElement('button');
      close.className = 'close';
      close.setAttribute('aria-label', 'Close tab');
      close.textContent = '\u00d7';
      close.addEventListener('click', (e) => {
        e.stopPropagation();
        fire('tabs_remove', { tabId: t.id });
      });
      el.appendChild(close);
      el.addEventListener('click', () => {
        if (t.id !== activeId) fire('tabs_switch', { tabId: t.id });
      });
      el.addEventListener('auxclick', (e) => {
        if (e.button === 1) fire('tabs_remove', { tabId: t.id });
      });
      strip.appendChild(el);
    }
  }

  function renderNav() {
    const t = active();
    $('back').disabled = !t || !t.canGoBack;
    $('forward').disabled = !t || !t.canGoForward;
    $('reload').textContent = t && t.loading ? '\u00d7' : '\u21bb';
    $('reload').title = t && t.loading ? 'Stop' : 'Reload (Ctrl+R)';
    const address = $('address');
    if (document.activeElement !== address) {
      const shown = t ? t.display : '';
      address.value = shown === 'about:blank' ? '' : shown;
    }
    document.title = t ? tabTitle(t) + ' \u2013 AI Velmora' : 'AI Velmora';
  }

  api.listen('tabs-state', (e) => {
    const p = e.payload || {};
    tabs = Array.isArray(p.tabs) ? p.tabs : [];
    activeId = p.activeId === undefined ? null : p.activeId;
    renderTabs();
    renderNav();
  });

  // --- address bar and buttons -------------------------------------------------------------
  $('address-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('address').value;
    if (!text.trim()) return;
    say('');
    call('tabs_navigate', { tabId: activeId, url: text }).then(() => $('address').blur(), () => {});
  });
  $('address').addEventListener('focus', () => $('address').select());
  $('address').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      $('address').blur();
      renderNav();
    }
  });
  $('new-tab').addEventListener('click', () => fire('shell_run_command', { cmd: 'new-tab' }));
  $('back').addEventListener('click', () => fire('tabs_back', { tabId: activeId }));
  $('forward').addEventListener('click', () => fire('tabs_forward', { tabId: activeId }));
  $('reload').addEventListener('click', () => {
    const t = active();
    if (!t) return;
    fire(t.loading ? 'tabs_stop' : 'tabs_reload', { tabId: t.id });
  });

  // The shortcuts (Ctrl+T, Ctrl+W, Ctrl+L, …) are the program's: the window takes them before
  // this page or a tab's page sees them, so they work wherever the keyboard is.

  // --- downloads ---------------------------------------------------------------------------
  const downloads = []; // {id, filename, path, state}

  function renderDownloads() {
    const list = $('download-list');
    list.textContent = '';
    for (const d of downloads) {
      const li = document.createElement('li');
      li.className = d.state;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = d.filename || d.path || 'download';
      name.title = d.path;
      li.appendChild(name);
      const state = document.createElement('span');
      state.className = 'state';
      state.textContent = d.state === 'started' ? 'downloading\u2026' : d.state;
      li.appendChild(state);
      if (d.state === 'completed') {
        for (const [label, reveal] of [['Open', false], ['Show in folder', true]]) {
          const b = document.createElement('button');
          b.textContent = label;
          b.addEventListener('click', () => fire('download_open', { path: d.path, reveal }));
          li.appendChild(b);
        }
      }
      list.appendChild(li);
    }
    const running = downloads.filter((d) => d.state === 'started').length;
    $('downloads-toggle').hidden = downloads.length === 0;
    $('downloads-count').textContent = running ? String(running) : '';
  }

  function showDownloads(show) {
    $('downloads').hidden = !show;
    reportViewport();
  }

  api.listen('download-event', (e) => {
    const p = e.payload || {};
    if (p.state === 'started') {
      downloads.unshift({ id: p.id, filename: p.filename, path: p.path, state: 'started' });
      showDownloads(true);
    } else {
      // The end report names the download by its path.
      const d = downloads.find((x) => x.path === p.path && x.state === 'started');
      if (d) d.state = p.state;
      else downloads.unshift({ id: null, filename: p.filename, path: p.path, state: p.state });
    }
    renderDownloads();
  });
  $('downloads-toggle').addEventListener('click', () => showDownloads($('downloads').hidden));
  $('downloads-close').addEventListener('click', () => showDownloads(false));

  api.listen('app-command', (e) => {
    // Ctrl+L pressed while a page had the keyboard: the program hands the keys back here.
    if (e.payload === 'focus-address') {
      $('address').focus();
      return;
    }
    say(String(e.payload));
  });

  // The window's colours follow the stored theme: light only when it asks for light, as the
  // new-tab and error pages.
  api.listen('app-theme', (e) => {
    document.documentElement.dataset.theme = e.payload === 'light' ? 'light' : 'dark';
  });

  // --- placement of the native views ---------------------------------------------------------
  function rectOf(el) {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  }
  function reportViewportNow() {
    return call('shell_viewport', { browser: rectOf($('browser-area')), sidebar: rectOf($('sidebar-area')) });
  }
  let viewportQueued = false;
  function reportViewport() {
    if (viewportQueued) return;
    viewportQueued = true;
    requestAnimationFrame(() => {
      viewportQueued = false;
      reportViewportNow().catch(() => {});
    });
  }
  new ResizeObserver(reportViewport).observe($('browser-area'));
  window.addEventListener('resize', reportViewport);

  // Listeners first, then the subscription that releases the queued events, then the places of
  // the native views, so the first tab opens where it belongs, then the state.
  api.invoke('bus_subscribe')
    .then(() => reportViewportNow())
    .then(() => call('shell_ready'))
    .catch((err) => say(String(err), true));
})();
