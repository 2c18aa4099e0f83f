// Development shell page: shows that the window loads and that a command reaches the program.
'use strict';
const api = window.__VELMORA__;
const status = document.getElementById('status');
if (!api) {
  status.textContent = 'The page API is missing.';
} else {
  api.invoke('app_get_version').then(
    (version) => { status.textContent = 'version ' + version; },
    (err) => { status.textContent = String(err); });
}
