// Says on the page when the program could not keep secrets in the desktop keychain: the program
// keeps the session value "__keychain" {unsaved, unread} up to date, absent while all is well.
'use strict';
(function () {
  const box = document.getElementById('keychain-notice');
  if (!box || !window.chrome || !chrome.storage) return;

  function show(notice) {
    const unsaved = (notice && Array.isArray(notice.unsaved)) ? notice.unsaved : [];
    const unread = (notice && Array.isArray(notice.unread)) ? notice.unread : [];
    const lines = [];
    if (unsaved.length) {
      lines.push('Secrets cannot be saved on this desktop: the keychain refused them, ' +
                 'so keys and sign-ins entered now will not survive a restart.');
    }
    if (unread.length) {
      lines.push('Saved secrets could not be read from the keychain at start, ' +
                 'so they are unavailable until the program starts with a working keychain.');
    }
    box.textContent = lines.join(' ');
    box.dataset.unsaved = unsaved.join(',');
    box.dataset.unread = unread.join(',');
    box.hidden = lines.length === 0;
  }

  // Listening first: a change between the read and its answer is not missed.
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === 'session' && changes.__keychain) show(changes.__keychain.newValue);
  }, { keys: ['__keychain'] });
  chrome.storage.session.get('__keychain', (items) => show(items && items.__keychain));
})();
