// The global page API of every web view the program creates: invoke(cmd, args) calls a native
// command and resolves to its JSON result (rejecting with the plain message text), and
// listen(event, handler, filter) follows events that the program sends to this web view; a filter
// says what the page reads of the event (for "storage-changed": {keys, oldValue}) and holds for
// every listener of that event on the page until another listen gives a new one.
(function () {
  'use strict';
  if (window.__VELMORA__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  // The program's key for this run, written into this script when the program starts. Only this
  // closure holds it; a call without it is dropped by the program.
  const invocationKey = '__VELMORA_INVOCATION_KEY__';
  const listeners = new Map(); // event name -> Map(id -> handler)
  // Taken before any page script runs, so a page cannot change how its events are read.
  const parseJson = JSON.parse;
  const stringify = JSON.stringify;
  let nextId = 1;
  // The program sends a view only the events its page follows (a large event costs the engine
  // tens of milliseconds per view). This document's name tells it apart from the view's last.
  const pageId = Math.random().toString(36).slice(2) + Date.now().toString(36);

  function tellFollowing(event, on, filter) {
    if (!channel) return;
    const message = { key: invocationKey, listen: event, on: on, page: pageId };
    if (on && filter !== undefined && filter !== null) message.filter = filter;
    channel.postMessage(stringify(message)).catch(function (err) {
      console.error('The program was not told that this page ' + (on ? 'follows ' : 'no longer follows ') + event + ':', err);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd === '') return Promise.reject('A command name is needed.');
    if (!channel) return Promise.reject('This page cannot reach the program.');
    const message = { key: invocationKey, cmd: cmd, args: args === undefined || args === null ? {} : args };
    // Both ways the message travels as JSON text: the engine's own conversion of objects does
    // not keep the order of their members.
    let text;
    try {
      text = stringify(message);
    } catch (err) {
      return Promise.reject('The arguments of ' + cmd + ' cannot be sent: ' + String(err && err.message ? err.message : err));
    }
    return channel.postMessage(text).then(function (answer) {
      const reply = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
      throw reply && typeof reply.error === 'string' ? reply.error : 'The program gave no answer.';
    });
  }

  function listen(event, handler, filter) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a function.');
    }
    if (filter !== undefined && (filter === null || typeof filter !== 'object')) {
      return Promise.reject('A filter of listen must be an object.');
    }
    const id = nextId++;
    if (!listeners.has(event)) {
      listeners.set(event, new Map());
      tellFollowing(event, true, filter);
    } else if (filter !== undefined) {
      tellFollowing(event, true, filter);
    }
    const set = listeners.get(event);
    set.set(id, handler);
    return Promise.resolve(function unlisten() {
      if (!set.delete(id) || set.size > 0 || listeners.get(event) !== set) return;
      listeners.delete(event);
      tellFollowing(event, false);
    });
  }

  // Called by the program through script evaluation, with the payload as JSON text: the engine
  // reads a large JSON text much faster than the same data written as a script literal, and a
  // member named __proto__ stays a member.
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parseJson(payloadText);
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: event, payload: payload });
      } catch (err) {
        console.error('listener for ' + event + ' failed:', err);
      }
    }
  }

  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
