// What the side panel's scripts share: two small DOM helpers, base64 of recorded audio, and the
// panel's one port to the brain. The chat script opens that port ("sidepanel"; a second one would
// replace it as the brain's current port) and hands every port it opens here; the other tabs
// follow it.
(function () {
  'use strict';

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function button(text, onClick, className) {
    const b = el('button', className, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  // Bytes (a Uint8Array) as base64, in slices small enough to pass as call arguments.
  function base64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  // What a failed getUserMedia means, in a sentence: the browser's own words ("Invalid
  // constraint", "NotFoundError") tell a person nothing.
  function microphoneProblem(e) {
    const name = e && typeof e.name === 'string' ? e.name : '';
    if (name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'DevicesNotFoundError')
      return 'No microphone was found.';
    if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError')
      return 'The microphone may not be used: access to it was refused.';
    if (name === 'NotReadableError' || name === 'AbortError' || name === 'TrackStartError')
      return 'The microphone could not be opened. Another program may be using it.';
    return 'The microphone could not be used.';
  }

  const portFollowers = [];
  let current = null;

  window.VelmoraPanel = Object.freeze({
    el: el,
    button: button,
    base64: base64,
    microphoneProblem: microphoneProblem,
    // Called by the chat script with each port it opens.
    setPort: function (port) {
      current = port;
      for (const follow of portFollowers) follow(port);
    },
    // `follow` gets the open port now, if there is one, and every later one.
    onPort: function (follow) {
      portFollowers.push(follow);
      if (current) follow(current);
    },
  });
})();
