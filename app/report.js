// The options page's Report an issue section: what a useful report holds, and the diagnostics
// (version, setup check, last log lines, with every secret hidden by the program) copied to the
// clipboard by `app_copy_diagnostics` and shown, so a person sees what they are about to send.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const copy = $('copy-diagnostics');
  const result = $('diagnostics-result');
  const shown = $('diagnostics');
  if (!copy || !window.__VELMORA__) return;

  function say(text, kind) {
    result.textContent = text;
    result.className = kind || '';
  }

  copy.addEventListener('click', async () => {
    copy.disabled = true;
    say('Collecting…');
    try {
      const d = await window.__VELMORA__.invoke('app_copy_diagnostics');
      shown.textContent = d && typeof d.text === 'string' ? d.text : '';
      shown.hidden = !shown.textContent;
      if (d && d.copied) say('Copied. Paste it into your report.', 'ok');
      else say('The clipboard did not take it: select the text below and copy it.', 'error');
    } catch (err) {
      const s = String(err && err.message ? err.message : err).trim();
      say('The diagnostics could not be collected: ' + (/[.!?]$/.test(s) ? s : s + '.'), 'error');
    } finally {
      copy.disabled = false;
    }
  });
})();
