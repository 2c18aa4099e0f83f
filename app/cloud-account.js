// The options page's AI Velmora account: linking this computer with a code that the user
// confirms in the account's web console, the link's state, and the remote-control switch. The
// page never sees the session's tokens: the link's state comes from "cloudLinkStatus" and the
// model providers' readiness.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const ui = {
    link: $('cloud-link'), result: $('cloud-link-result'), box: $('cloud-code-box'), code: $('cloud-code'),
    lead: $('cloud-code-lead'), address: $('cloud-approval-address'), again: $('cloud-approve-again'),
    approve: $('cloud-approve'), remote: $('remote-control'), status: $('cloud-status'),
  };
  if (!ui.link || !window.__VELMORA__ || !window.VelmoraSettings) return;
  const { say, sentence, read, update } = window.VelmoraSettings;
  const invoke = (cmd, args) => window.__VELMORA__.invoke(cmd, args || {});

  const STATES = {
    off: 'Linked. Remote control is off.',
    'signed-out': 'The link has ended. Link this computer again.',
    connecting: 'Linked. Connecting to AI Velmora…',
    connected: 'Linked and connected: your account can reach this computer.',
    disconnected: 'Linked, but not connected right now. Trying again shortly.',
  };
  let linked = false;
  let linkState = null;
  let flow = null;  // {pollToken, approvalUrl}
  let pollTimer = null;

  function renderStatus() {
    if (!linked) ui.status.textContent = linkState === 'signed-out' ? STATES['signed-out'] : 'Not linked yet.';
    else ui.status.textContent = STATES[linkState] || STATES.off;
    ui.link.textContent = linked ? 'Link again' : 'Link this computer';
  }

  async function refresh() {
    try {
      const choices = await invoke('provider_choices');
      const cloud = (choices.choices || []).find((c) => c.id === 'cloud');
      linked = !!(cloud && cloud.ready);
    } catch (e) { /* keeps what it showed */ }
    const got = await chrome.storage.local.get(['cloudLinkStatus', 'settings']);
    const status = got.cloudLinkStatus;
    linkState = status && typeof status.state === 'string' ? status.state : null;
    const settings = VelmoraSettings.isObject(got.settings) ? got.settings : {};
    ui.remote.checked = settings.remoteControl === 'on';
    renderStatus();
  }

  function stopPolling() {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
  }

  async function poll() {
    pollTimer = null;
    if (!flow) return;
    let status = 'pending';
    try {
      status = (await invoke('cloud_link_poll', { pollToken: flow.pollToken })).status;
    } catch (e) {
      // The flow ended without a link for the reason given (an answer this computer refused).
      flow = null;
      ui.box.hidden = true;
      say(ui.result, sentence(e), 'error');
      return;
    }
    if (status === 'approved') {
      flow = null;
      ui.box.hidden = true;
      say(ui.result, 'This computer is linked to your account.', 'ok');
      refresh();
    } else if (status === 'expired') {
      flow = null;
      ui.box.hidden = true;
      say(ui.result, 'The code expired before it was confirmed. Link again to get a new one.', 'error');
    } else {
      pollTimer = setTimeout(poll, 2000);
    }
  }

  // Where the person confirms the code. When the browser cannot be opened from here, the address
  // is shown for them to open themselves; why it failed is no help to them.
  function showApproval(opened) {
    const address = flow && flow.approvalUrl ? flow.approvalUrl : '';
    if (!address) ui.lead.textContent = 'Confirm this code in your AI Velmora account:';
    else if (opened) ui.lead.textContent = 'Confirm this code on the page that opened in your browser:';
    else ui.lead.textContent = 'Open this address in your browser and confirm this code there:';
    ui.address.textContent = address && !opened ? address : '';
    ui.address.hidden = !address || opened;
    ui.again.hidden = !address || !opened;
  }

  async function openApproval() {
    if (!flow || !flow.approvalUrl) {
      showApproval(false);
      return;
    }
    try {
      await invoke('open_external', { url: flow.approvalUrl });
      showApproval(true);
    } catch (e) {
      showApproval(false);
    }
  }

  ui.link.addEventListener('click', async () => {
    stopPolling();
    ui.link.disabled = true;
    say(ui.result, 'Asking AI Velmora for a code…');
    try {
      const started = await invoke('cloud_link_start');
      flow = { pollToken: started.pollToken, approvalUrl: started.approvalUrl };
      ui.code.textContent = started.code;
      ui.box.hidden = false;
      say(ui.result, 'Waiting for you to confirm the code…');
      await openApproval();
      pollTimer = setTimeout(poll, 2000);
    } catch (e) {
      flow = null;
      ui.box.hidden = true;
      say(ui.result, sentence(e), 'error');
    } finally {
      ui.link.disabled = false;
    }
  });

  ui.approve.addEventListener('click', (e) => {
    e.preventDefault();
    openApproval();
  });

  ui.remote.addEventListener('change', async () => {
    const on = ui.remote.checked;
    try {
      await update(new Map([['remoteControl', on ? 'on' : 'off']]));
    } catch (e) {
      ui.remote.checked = !on;
      say(ui.result, 'The setting could not be saved: ' + sentence(e), 'error');
    }
  });

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local') return;
    if ('cloudLinkStatus' in changes || 'settings' in changes || 'cloudSession' in changes) refresh();
  }, { keys: ['cloudLinkStatus', 'settings', 'cloudSession'] });
  refresh();
})();
