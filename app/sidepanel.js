// Development side panel: the chat port to the brain (its messages are listed as they come),
// the version, and the storage changes that reach the panel.
'use strict';
const status = document.getElementById('status');
const messages = document.getElementById('messages');
const log = document.getElementById('log');
function line(box, text) { box.textContent += text + '\n'; }

if (!window.chrome || !window.chrome.runtime || !window.zeZovoverAR) {
  status.textContent = 'The extension APIs are missing.';
} else {
  const port = chrome.runtime.connect({ name: 'sidepanel' });
  port.onMessage.addListener((message) => {
    const type = message && typeof message === 'object' && message.type ? message.type + ' ' : '';
    line(messages, type + JSON.stringify(message));
  });
  document.getElementById('chat').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = document.getElementById('prompt');
    const text = input.value.trim();
    if (!text) return;
    port.postMessage({ type: 'chat', text: text });
    line(messages, '> ' + text);
    input.value = '';
  });
  document.getElementById('settings').addEventListener('click', () => chrome.runtime.openOptionsPage());
  chrome.storage.onChanged.addListener((changes, area) => line(log, 'storage ' + area + ' ' + JSON.stringify(changes)));
  window.__VELMORA__.invoke('app_get_version').then(
    (version) => { status.textContent = 'AI Velmora ' + version; },
    (err) => { status.textContent = String(err); });
}
