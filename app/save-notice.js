// Says on the page when the program cannot save changes to disk: while saves fail the program
// keeps the session value "__saveFailure" {reason}, removed once a save succeeds.
'use strict';
(function () {
  const box = document.getElementById('save-notice');
  if (!box || !window.chrome || !chrome.storage) return;

  function show(failure) {
    const reason = (failure && typeof failure.reason === 'string') ? failure.reason : '';
    box.textContent = reason ? 'Changes cannot be saved: ' + reason + '.' : '';
    box.hidden = !reason;
  }

  // Listening first: a change between the read and its answer is not missed, and the read's
  // answer, older than that change, does not undo it.
  let changed = false;
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'session' || !changes.__saveFailure) return;
    changed = true;
    show(changes.__saveFailure.newValue);
  }, { keys: ['__saveFailure'] });
  chrome.storage.session.get('__saveFailure', (items) => {
    if (!changed) show(items && items.__saveFailure);
  });
})();
