// Development options page: names the section it was opened on.
'use strict';
const section = document.getElementById('section');
function show() { section.textContent = location.hash ? 'Section: ' + location.hash.slice(1) : 'General'; }
window.addEventListener('hashchange', show);
show();
