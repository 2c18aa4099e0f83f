// Development side panel: reports the version and shows the events that reach it.
'use strict';
const api = window.__VELMORA__;
const status = document.getElementById('status');
const log = document.getElementById('log');
function note(text) { log.textContent += text + '\n'; }
if (!api) {
  status.textContent = 'The page API is missing.';
} else {
  api.invoke('app_get_version').then(
    (version) => { status.textContent = 'AI Velmora ' + version; },
    (err) => { status.textContent = String(err); });
  api.listen('storage-changed', (e) => note('storage-changed ' + JSON.stringify(e.payload)));
  api.invoke('bus_subscribe').catch(() => {});
}
