// Development options page: opens the section named in the address ("#report") or sent by the
// program ("page:report" when the window was already open), and can try the sign-in window.
'use strict';
const titles = { general: 'General', providers: 'Providers', account: 'Account', report: 'Report an issue' };
const log = document.getElementById('log');
function line(text) { log.textContent += text + '\n'; }

function open(section) {
  const name = titles[section] ? section : 'general';
  document.body.dataset.section = name;
  document.getElementById('title').textContent = titles[name];
  document.getElementById('section').textContent = 'Section: ' + name;
}

window.addEventListener('hashchange', () => open(location.hash.slice(1)));
open(location.hash.slice(1));

if (window.zeZovoverAR) {
  window.zeZovoverAR.onCommand((command) => {
    line('app-command ' + command);
    if (typeof command === 'string' && command.startsWith('page:')) open(command.slice(5));
  });
}

document.getElementById('signin').addEventListener('click', () => {
  const out = document.getElementById('signin-result');
  if (!window.chrome || !chrome.identity) {
    out.textContent = 'The identity API is missing.';
    return;
  }
  const url = window.prompt('Authorisation page address', 'https://');
  if (!url) return;
  chrome.identity.launchWebAuthFlow({ url: url, interactive: true }, (redirect) => {
    out.textContent = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'Signed in: ' + redirect;
  });
});
