// The options page's Sharing section: the places this computer offers to the person's other
// computers (with whether they may change files, who uses them and how much, and Stop sharing),
// sharing a folder picked in the system's chooser or a typed path, the live sessions of other
// computers, and the shares of other computers opened here. Everything comes from share_list;
// this page has no brain port, so the list is read again when "deviceShares" changes and every
// few seconds while the section is shown.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const list = $('sharing-list');
  if (!list || !window.__VELMORA__ || !window.VelmoraSettings) return;
  const api = window.__VELMORA__;
  const el = VelmoraSettings.el;
  const ui = {
    pick: $('share-pick'),
    path: $('share-path'),
    add: $('share-path-add'),
    error: $('sharing-error'),
    status: $('sharing-status'),
    note: $('sharing-note'),
    empty: $('sharing-empty'),
    sessions: $('sharing-sessions'),
    sessionsEmpty: $('sharing-sessions-empty'),
    mounts: $('sharing-mounts'),
    mountsEmpty: $('sharing-mounts-empty'),
  };
  const REFRESH_MS = 3000;

  const KIND_WORDS = { folder: 'Folder', file: 'File', volume: 'Whole drive', device: 'Whole computer' };

  function amount(bytes) {
    const n = typeof bytes === 'number' && bytes > 0 ? bytes : 0;
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
    if (n >= 1e3) return Math.round(n / 1e3) + ' KB';
    return n === 1 ? '1 byte' : n + ' bytes';
  }

  function names(list) {
    const all = list.filter((n) => typeof n === 'string' && n);
    if (all.length <= 1) return all.join('');
    return all.slice(0, -1).join(', ') + ' and ' + all[all.length - 1];
  }

  function quoted(label) { return '“' + label + '”'; }

  const { sentence } = VelmoraSettings;

  function showError(text) {
    ui.error.textContent = text || '';
    ui.error.hidden = !text;
  }
  function say(text, kind) {
    VelmoraSettings.say(ui.status, text, kind);
  }

  function offeringItem(share) {
    const item = el('li', 'share-entry');
    item.dataset.share = share.id;
    const head = el('div', 'share-head');
    head.appendChild(el('span', 'share-name', share.label));
    head.appendChild(el('span', 'share-kind dim', KIND_WORDS[share.kind] || 'Folder'));
    item.appendChild(head);
    item.appendChild(el('div', 'share-path dim', share.path));
    if (share.missing)
      item.appendChild(el('p', 'share-missing', share.kind === 'file'
        ? 'This file is no longer on this computer. Your other computers cannot open it.'
        : 'This folder is no longer on this computer. Your other computers cannot open it.'));
    const users = Array.isArray(share.in_use_by) ? share.in_use_by : [];
    const use = users.length
      ? 'In use by ' + names(users) + ' · ' + amount(share.bytes) + ' read or written'
      : 'Not in use right now';
    item.appendChild(el('div', 'share-use', use));

    const actions = el('div', 'share-actions row');
    const toggle = el('label', 'toggle-label share-writable');
    const box = el('input');
    box.type = 'checkbox';
    box.dataset.action = 'writable';
    box.checked = share.writable === true;
    toggle.appendChild(box);
    toggle.appendChild(el('span', null, 'Let your other computers change, rename and delete files here'));
    box.addEventListener('change', () => setMode(share, box));
    actions.appendChild(toggle);
    const stop = el('button', 'share-stop', 'Stop sharing');
    stop.type = 'button';
    stop.dataset.action = 'stop';
    stop.addEventListener('click', () => stopSharing(share, stop));
    actions.appendChild(stop);
    item.appendChild(actions);
    return item;
  }

  function sessionItem(session) {
    const item = el('li', 'share-entry share-session');
    item.appendChild(el('div', 'share-head', session.consumer + ' has ' + quoted(session.label) + ' open'));
    item.appendChild(el('div', 'share-use dim',
      amount(session.bytes) + ' read · ' + amount(session.written) + ' written'));
    return item;
  }

  const LINKS = {
    connecting: 'Connecting…', 'local network': 'Over the local network', direct: 'Directly over the internet',
    relayed: 'Through the AI Velmora relay',
  };

  function mountItem(mount) {
    const item = el('li', 'share-entry share-mount');
    item.appendChild(el('div', 'share-head', quoted(mount.label || 'Shared folder') + ' from ' +
      (mount.host || 'another computer')));
    const facts = [];
    if (mount.ended) facts.push('Closed: ' + VelmoraSettings.sentence(mount.ended));
    else {
      facts.push(mount.granted ? 'Agreed to on that computer' : 'Waiting for that computer to agree');
      facts.push(mount.writable ? 'changes allowed' : 'read-only');
      if (LINKS[mount.link]) facts.push(LINKS[mount.link]);
    }
    item.appendChild(el('div', 'share-use dim', facts.join(' · ')));
    return item;
  }

  function render(payload) {
    if (!VelmoraSettings.isObject(payload)) return;
    const offerings = Array.isArray(payload.offerings) ? payload.offerings : [];
    list.textContent = '';
    for (const share of offerings) list.appendChild(offeringItem(share));
    ui.empty.hidden = offerings.length > 0;

    const serving = Array.isArray(payload.serving) ? payload.serving : [];
    ui.sessions.textContent = '';
    for (const session of serving) ui.sessions.appendChild(sessionItem(session));
    ui.sessionsEmpty.hidden = serving.length > 0;

    const mounts = Array.isArray(payload.mounts) ? payload.mounts : [];
    ui.mounts.textContent = '';
    for (const mount of mounts) ui.mounts.appendChild(mountItem(mount));
    ui.mountsEmpty.hidden = mounts.length > 0;

    // The program hands each note out once: it stays here until the next one.
    if (typeof payload.note === 'string' && payload.note) {
      ui.note.textContent = VelmoraSettings.sentence(payload.note);
      ui.note.hidden = false;
    }
  }

  let reading = null;
  async function refresh() {
    if (reading) return reading;
    reading = (async () => {
      try {
        render(await api.invoke('share_list', {}));
      } catch (err) {
        showError(sentence(err));
      } finally {
        reading = null;
      }
    })();
    return reading;
  }

  async function create(args, busy) {
    showError('');
    say('');
    for (const b of busy) b.disabled = true;
    try {
      const made = await api.invoke('share_create', args);
      if (made && made.synced === false && made.pending) say(made.pending, 'notice');
      else say('Now sharing ' + quoted(made.label) + '. Your other computers can see it in your account.', 'ok');
      if (args.path !== undefined) ui.path.value = '';
    } catch (err) {
      showError(sentence(err));
    } finally {
      for (const b of busy) b.disabled = false;
      refresh();
    }
  }

  async function setMode(share, box) {
    showError('');
    say('');
    box.disabled = true;
    try {
      const r = await api.invoke('share_set_mode', { shareId: share.id, writable: box.checked });
      if (r && r.unchanged) return;
      if (r && r.synced === false && r.pending) say(r.pending, 'notice');
      else if (box.checked)
        say('Your other computers may now change files in ' + quoted(share.label) +
          '. Anyone who had it open has to open it again, and you are asked again.', 'ok');
      else
        say(quoted(share.label) + ' is read-only again. Anyone who had it open has to open it again.', 'ok');
    } catch (err) {
      box.checked = !box.checked;
      showError(sentence(err));
    } finally {
      box.disabled = false;
      refresh();
    }
  }

  async function stopSharing(share, button) {
    showError('');
    say('');
    button.disabled = true;
    try {
      const r = await api.invoke('share_remove', { shareId: share.id });
      if (r && r.synced === false)
        say('Stopped sharing ' + quoted(share.label) + ' on this computer. Your other computers will see it the next ' +
          'time this one reaches AI Velmora. ' + VelmoraSettings.sentence(r.message || ''), 'notice');
      else say('Stopped sharing ' + quoted(share.label) + '.', 'ok');
    } catch (err) {
      showError(sentence(err));
    } finally {
      button.disabled = false;
      refresh();
    }
  }

  ui.pick.addEventListener('click', () => create({}, [ui.pick, ui.add]));
  ui.add.addEventListener('click', () => {
    const path = ui.path.value.trim();
    if (!path) {
      showError('Type the path of a folder or file on this computer first.');
      return;
    }
    create({ path }, [ui.pick, ui.add]);
  });
  ui.path.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      ui.add.click();
    }
  });

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && 'deviceShares' in changes) refresh();
  }, { keys: ['deviceShares'] });
  // Sessions come and go without a change of the list: read it again while the section is shown.
  setInterval(() => {
    if (document.body.dataset.section === 'sharing' && !document.hidden) refresh();
  }, REFRESH_MS);
  window.addEventListener('hashchange', () => {
    if (location.hash === '#sharing') refresh();
  });
  refresh();
})();
