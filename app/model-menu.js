// The side panel's model menu: the provider and model that answer now, the providers that are
// set up (a key, a sign-in, an endpoint or a running local model) to switch to, and the way to
// Settings → Providers (or, for the cloud, the account link). While the chosen provider cannot answer, the empty chat says what it
// still needs, with the button that fixes it. The program judges readiness from what is stored
// (provider_choices); no key or token reaches this page.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const ui = {
    button: $('model-menu'), label: $('model-menu-label'), list: $('model-list'), setup: $('setup-line'),
    setupText: $('setup-text'), setupButton: $('setup-button'), messages: $('messages'),
  };
  if (!ui.button || !window.__VELMORA__) return;
  const { el } = window.VelmoraPanel;

  // The keys whose change can change what the menu shows.
  const WATCHED = ['settings', 'cloudSession', 'chatgptAuth', 'googleAuth'];
  let choices = null;

  function modelText(model) { return model ? model : 'recommended model'; }

  function openSection(section) {
    showList(false);
    window.__VELMORA__.invoke('open_options', { section }).catch(() => chrome.runtime.openOptionsPage());
  }
  const openProviders = () => openSection('providers');

  function render() {
    if (!choices) return;
    ui.label.textContent = choices.label + ' · ' + modelText(choices.model);
    ui.button.title = choices.ready ? 'Model: ' + ui.label.textContent : choices.needs;
    ui.button.classList.toggle('needs-setup', !choices.ready);
    ui.list.textContent = '';
    const ready = (choices.choices || []).filter((c) => c.ready || c.id === choices.provider);
    ui.list.appendChild(el('div', 'menu-head', 'Model provider'));
    for (const c of ready) {
      const item = el('button', 'menu-item');
      item.type = 'button';
      item.setAttribute('role', 'menuitemradio');
      const current = c.id === choices.provider;
      item.setAttribute('aria-checked', current ? 'true' : 'false');
      item.dataset.provider = c.id;
      item.appendChild(el('span', 'check', current ? '✓' : ''));
      const words = el('span', 'words');
      words.appendChild(el('span', 'name', c.label));
      words.appendChild(el('span', 'model', c.ready ? modelText(c.model) : 'not set up yet'));
      item.appendChild(words);
      item.addEventListener('click', () => choose(c.id));
      ui.list.appendChild(item);
    }
    if (!choices.cloudLinked) {
      // The cloud is reached by linking this computer to the account, in Settings → Account.
      const signIn = el('button', 'menu-item sign-in', 'Sign in to AI Velmora');
      signIn.type = 'button';
      signIn.setAttribute('role', 'menuitem');
      signIn.addEventListener('click', () => openSection('account'));
      ui.list.appendChild(signIn);
    }
    const setup = el('button', 'menu-item setup-providers', 'Set up providers…');
    setup.type = 'button';
    setup.setAttribute('role', 'menuitem');
    setup.addEventListener('click', openProviders);
    ui.list.appendChild(setup);
    renderSetupLine();
  }

  // Shown while the chosen provider cannot answer and the chat is still empty.
  function renderSetupLine() {
    const empty = !ui.messages.querySelector('.msg');
    const show = choices && !choices.ready && empty;
    ui.setup.hidden = !show;
    if (!show) return;
    ui.setupText.textContent = choices.needs;
    ui.setupButton.textContent = (choices.fix && choices.fix.label) || 'Set up providers…';
  }

  async function refresh() {
    try {
      choices = await window.__VELMORA__.invoke('provider_choices');
      render();
    } catch (e) {
      ui.label.textContent = 'Model';
    }
  }

  async function choose(id) {
    showList(false);
    try {
      choices = await window.__VELMORA__.invoke('provider_choose', { provider: id });
      render();
    } catch (e) {
      refresh();
    }
  }

  function showList(show) {
    ui.list.hidden = !show;
    ui.button.setAttribute('aria-expanded', show ? 'true' : 'false');
    if (show) {
      const first = ui.list.querySelector('.menu-item');
      if (first) first.focus();
    }
  }

  ui.button.addEventListener('click', () => showList(ui.list.hidden));
  ui.setupButton.addEventListener('click', () => openSection((choices && choices.fix && choices.fix.section) || 'providers'));
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !ui.list.hidden) showList(false); });
  document.addEventListener('click', (e) => {
    if (!ui.list.hidden && !ui.list.contains(e.target) && !ui.button.contains(e.target)) showList(false);
  });
  new MutationObserver(renderSetupLine).observe(ui.messages, { childList: true });
  if (chrome.storage && chrome.storage.onChanged) {
    chrome.storage.onChanged.addListener((changes, area) => {
      if (area === 'local' && changes && WATCHED.some((k) => k in changes)) refresh();
    }, { keys: WATCHED });
  }
  refresh();
})();
