// The agent's hands in a tab: reads the page as a numbered list of the elements one can act on
// plus its visible text, and clicks, types, selects, scrolls, searches and attaches files on
// request. Requests arrive through chrome.runtime.onMessage (content-shim.js); every request is
// answered {ok: true, data} or {ok: false, error}. Runs in the tab's isolated script world: it
// shares the page's DOM, not its JavaScript, so events it dispatches reach the page's listeners
// while the page cannot reach this script.
(function () {
  'use strict';
  if (window.__brellixLoaded) return;
  window.__brellixLoaded = true;
  if (!window.chrome || !chrome.runtime || !chrome.runtime.onMessage) return;

  var INTERACTIVE =
    'a[href],button,input,textarea,select,[role=button],[role=link],[role=checkbox],[role=tab],' +
    '[role=menuitem],[contenteditable=true],[onclick]';
  var OPTION_LIKE = '[role=option],[role=menuitem],[role=menuitemradio],[role=menuitemcheckbox],li[role],[aria-selected]';
  var ACCENT = '#d97757';
  var CURSOR_ID = '__brellixCursor';
  var SVG_NS = 'http://www.w3.org/2000/svg';

  // The elements of the last snapshot; a position here is the index read_page shows.
  var elementMap = [];

  // ---------------------------------------------------------------- small helpers

  function ok(data) {
    return { ok: true, data: data };
  }
  function failure(error) {
    return { ok: false, error: error };
  }
  function errorText(err) {
    if (err && typeof err.message === 'string' && err.message !== '') return err.message;
    return String(err);
  }
  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }
  function randomBetween(low, high) {
    return low + Math.random() * (high - low);
  }
  function collapse(text) {
    return String(text).replace(/\s+/g, ' ').trim();
  }
  function chars(text) {
    return Array.from(String(text));
  }
  function tagOf(el) {
    return el && el.tagName ? el.tagName.toLowerCase() : '';
  }
  function textArg(value) {
    return value === undefined || value === null ? '' : String(value);
  }
  function pointArg(value) {
    var n = Math.round(Number(value));
    return Number.isFinite(n) ? n : 0;
  }

  function isVisible(el) {
    if (!el || typeof el.getBoundingClientRect !== 'function') return false;
    var box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    var style = window.getComputedStyle(el);
    if (!style) return true;
    return style.visibility !== 'hidden' && style.display !== 'none' && parseFloat(style.opacity) !== 0;
  }

  function isPassword(el) {
    return tagOf(el) === 'input' && String(el.type).toLowerCase() === 'password';
  }

  // What a person would call the element. A password field's value never becomes its label:
  // the page reading goes to the model provider.
  function labelOf(el) {
    var candidates = [typeof el.innerText === 'string' ? el.innerText : ''];
    if (!isPassword(el)) candidates.push(typeof el.value === 'string' ? el.value : '');
    ['aria-label', 'placeholder', 'title', 'name', 'alt'].forEach(function (name) {
      candidates.push(el.getAttribute ? el.getAttribute(name) || '' : '');
    });
    for (var i = 0; i < candidates.length; i++) {
      var label = collapse(candidates[i]);
      if (label !== '') return chars(label).slice(0, 90).join('');
    }
    return '';
  }

  function shortDescription(el) {
    var label = labelOf(el);
    return '<' + tagOf(el) + '>' + (label ? ' "' + label + '"' : '');
  }

  function centreOf(el) {
    var box = el.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  }

  function isHuman(msg) {
    var speed = msg.speed === undefined || msg.speed === null ? 'natural' : msg.speed;
    return msg.human === true && speed !== 'instant';
  }

  function isEditableContent(el) {
    return !!el && el.isContentEditable === true;
  }

  // Sets a form field's value through the engine's own setter, so that frameworks which track
  // the value through the element's property see a change when the events follow.
  function setNativeValue(el, value) {
    var proto = Object.getPrototypeOf(el);
    while (proto) {
      var descriptor = Object.getOwnPropertyDescriptor(proto, 'value');
      if (descriptor && typeof descriptor.set === 'function') {
        descriptor.set.call(el, value);
        return;
      }
      proto = Object.getPrototypeOf(proto);
    }
    el.value = value;
  }

  function setFieldText(el, text) {
    if (isEditableContent(el)) el.textContent = text;
    else setNativeValue(el, text);
  }

  function fire(el, type) {
    el.dispatchEvent(new Event(type, { bubbles: true, cancelable: type !== 'input' && type !== 'change' }));
  }

  function fireInput(el, data) {
    var init = { bubbles: true, inputType: 'insertText', data: data === undefined ? null : data };
    var event = typeof InputEvent === 'function' ? new InputEvent('input', init) : new Event('input', { bubbles: true });
    el.dispatchEvent(event);
  }

  // ---------------------------------------------------------------- visual feedback

  var cursor = { el: null, x: null, y: null, hideTimer: null };

  function ensureCursor() {
    if (cursor.el && cursor.el.isConnected) return cursor.el;
    var el = document.createElement('div');
    el.id = CURSOR_ID;
    el.setAttribute('aria-hidden', 'true');
    el.style.cssText =
      'all:initial;position:fixed;left:0;top:0;width:22px;height:22px;pointer-events:none;' +
      'z-index:2147483647;opacity:0;will-change:transform;' +
      'filter:drop-shadow(0 1px 2px rgba(0,0,0,0.45));' +
      'transition:transform 380ms cubic-bezier(0.25, 0.8, 0.3, 1), opacity 200ms ease;';
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('width', '22');
    svg.setAttribute('height', '22');
    svg.setAttribute('viewBox', '0 0 22 22');
    var path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', 'M1 1 L1 16.5 L5.2 13.2 L7.7 19 L10.6 17.8 L8.1 12.1 L13.5 11.7 Z');
    path.setAttribute('fill', '#ffffff');
    path.setAttribute('stroke', '#1c1c1c');
    path.setAttribute('stroke-width', '1.4');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
    el.appendChild(svg);
    if (cursor.x === null) {
      cursor.x = window.innerWidth / 2 - 40;
      cursor.y = window.innerHeight / 2 - 24;
    }
    el.style.transform = 'translate(' + cursor.x + 'px, ' + cursor.y + 'px)';
    document.documentElement.appendChild(el);
    cursor.el = el;
    return el;
  }

  function showCursor(el) {
    el.style.opacity = '1';
    if (cursor.hideTimer) clearTimeout(cursor.hideTimer);
    cursor.hideTimer = setTimeout(function () {
      if (cursor.el) cursor.el.style.opacity = '0';
    }, 2500);
  }

  // One straight glide of the cursor; done at the transition's end or after 420 ms.
  function glideTo(x, y) {
    var el;
    try {
      el = ensureCursor();
      showCursor(el);
    } catch (e) {
      return Promise.resolve();
    }
    cursor.x = x;
    cursor.y = y;
    return new Promise(function (resolve) {
      var done = false;
      function finish() {
        if (done) return;
        done = true;
        el.removeEventListener('transitionend', onEnd);
        resolve();
      }
      function onEnd(event) {
        if (event.propertyName === 'transform') finish();
      }
      el.addEventListener('transitionend', onEnd);
      setTimeout(finish, 420);
      // The tip of the arrow sits at (1, 1) of its box.
      el.style.transform = 'translate(' + (x - 1) + 'px, ' + (y - 1) + 'px)';
    });
  }

  // A person's hand does not travel in a straight line: far moves pass a waypoint pushed sideways.
  function moveCursor(x, y, human) {
    if (!human || cursor.x === null) return glideTo(x, y);
    var dx = x - cursor.x;
    var dy = y - cursor.y;
    var distance = Math.sqrt(dx * dx + dy * dy);
    if (distance < 8) return glideTo(x, y);
    var t = randomBetween(0.4, 0.6);
    var push = Math.min(60, 0.18 * distance) * (Math.random() < 0.5 ? -1 : 1);
    var wx = cursor.x + dx * t + (-dy / distance) * push;
    var wy = cursor.y + dy * t + (dx / distance) * push;
    return glideTo(wx, wy).then(function () {
      return glideTo(x, y);
    });
  }

  function ripple(x, y) {
    try {
      var dot = document.createElement('div');
      dot.setAttribute('aria-hidden', 'true');
      dot.style.cssText =
        'all:initial;position:fixed;width:26px;height:26px;border-radius:50%;pointer-events:none;' +
        'z-index:2147483646;background:' + ACCENT + ';opacity:0.7;' +
        'left:' + (x - 13) + 'px;top:' + (y - 13) + 'px;transform:scale(0.3);' +
        'transition:transform 350ms ease-out, opacity 350ms ease-out;';
      document.documentElement.appendChild(dot);
      requestAnimationFrame(function () {
        dot.style.transform = 'scale(1.6)';
        dot.style.opacity = '0';
      });
      setTimeout(function () {
        dot.remove();
      }, 450);
    } catch (e) {
      // Feedback only.
    }
  }

  var flashing = new WeakMap(); // element -> {style, timer}: the inline style before the flash
  function flash(el) {
    try {
      var entry = flashing.get(el);
      if (entry) clearTimeout(entry.timer);
      else entry = { style: el.getAttribute('style') };
      el.style.outline = '2px solid ' + ACCENT;
      el.style.outlineOffset = '2px';
      entry.timer = setTimeout(function () {
        flashing.delete(el);
        if (entry.style === null) el.removeAttribute('style');
        else el.setAttribute('style', entry.style);
      }, 600);
      flashing.set(el, entry);
    } catch (e) {
      // Feedback only.
    }
  }

  // ---------------------------------------------------------------- pointer and keys

  // One click as a pointer would make it at a point. The dispatched click runs the element's
  // activation (links follow, boxes toggle), so the element's own click() is not called on top:
  // that would activate it twice.
  function clickSequence(el, x, y) {
    var base = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: 0 };
    var pointer = {};
    for (var key in base) pointer[key] = base[key];
    pointer.pointerId = 1;
    pointer.pointerType = 'mouse';
    pointer.isPrimary = true;
    var Pointer = typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
    el.dispatchEvent(new Pointer('pointerdown', pointer));
    el.dispatchEvent(new MouseEvent('mousedown', Object.assign({ buttons: 1 }, base)));
    el.dispatchEvent(new Pointer('pointerup', pointer));
    el.dispatchEvent(new MouseEvent('mouseup', base));
    var tag = tagOf(el);
    if (tag === 'input' || tag === 'textarea' || tag === 'select') el.focus();
    el.dispatchEvent(new MouseEvent('click', base));
  }

  function activate(el) {
    if (typeof el.click === 'function') {
      el.click();
    } else {
      var c = centreOf(el);
      clickSequence(el, c.x, c.y);
    }
  }

  var KEYS = {
    Enter: { code: 'Enter', keyCode: 13 },
    Tab: { code: 'Tab', keyCode: 9 },
    Escape: { code: 'Escape', keyCode: 27 },
    ArrowDown: { code: 'ArrowDown', keyCode: 40 },
    ArrowUp: { code: 'ArrowUp', keyCode: 38 },
    Backspace: { code: 'Backspace', keyCode: 8 },
  };

  function keyEvent(type, key, code, keyCode, charCode) {
    return new KeyboardEvent(type, {
      key: key,
      code: code,
      keyCode: keyCode,
      which: keyCode,
      charCode: charCode || 0,
      bubbles: true,
      cancelable: true,
      composed: true,
      view: window,
    });
  }

  function characterCode(ch) {
    if (ch === ' ') return 'Space';
    if (/^[a-z]$/i.test(ch)) return 'Key' + ch.toUpperCase();
    if (/^[0-9]$/.test(ch)) return 'Digit' + ch;
    return '';
  }

  // Typed like a person: one character at a time with a short random pause.
  async function typeText(el, text, speed) {
    el.focus();
    var all = chars(text);
    var typed = all.slice(0, 200);
    var low = speed === 'slow' ? 90 : 30;
    var high = speed === 'slow' ? 180 : 95;
    var sofar = '';
    for (var i = 0; i < typed.length; i++) {
      var ch = typed[i];
      var upper = ch.toUpperCase();
      var keyCode = upper.length === 1 ? upper.charCodeAt(0) : 0;
      var charCode = ch.codePointAt(0);
      var code = characterCode(ch);
      el.dispatchEvent(keyEvent('keydown', ch, code, keyCode, 0));
      el.dispatchEvent(keyEvent('keypress', ch, code, charCode, charCode));
      if (typeof InputEvent === 'function') {
        el.dispatchEvent(
          new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType: 'insertText', data: ch })
        );
      }
      sofar += ch;
      setFieldText(el, sofar);
      fireInput(el, ch);
      el.dispatchEvent(keyEvent('keyup', ch, code, keyCode, 0));
      await sleep(randomBetween(low, high));
    }
    if (all.length > typed.length) {
      setFieldText(el, all.join(''));
      fireInput(el, all.slice(typed.length).join(''));
    }
    if (!isEditableContent(el)) fire(el, 'change');
  }

  // ---------------------------------------------------------------- reading the page

  function snapshot() {
    elementMap = [];
    var descriptions = [];
    var found = document.querySelectorAll(INTERACTIVE);
    for (var i = 0; i < found.length; i++) {
      var el = found[i];
      if (el.disabled === true || !isVisible(el)) continue;
      var index = elementMap.length;
      elementMap.push(el);
      var tag = tagOf(el);
      var head = tag;
      var type = el.getAttribute('type');
      var role = el.getAttribute('role');
      if (type) head += ' type=' + type;
      else if (role) head += ' role=' + role;
      if ((tag === 'a' || role === 'link') && el.hasAttribute('href')) {
        var raw = el.getAttribute('href');
        if (!/^javascript:/i.test(raw.trim())) {
          var href;
          try {
            href = new URL(raw, location.href).href;
          } catch (e) {
            href = raw;
          }
          head += ' href=' + href.slice(0, 300);
        }
      }
      var label = labelOf(el);
      descriptions.push('[' + index + '] <' + head + '>' + (label ? ' ' + label : ''));
    }
    return descriptions;
  }

  function pageText() {
    var text = document.body ? document.body.innerText || '' : '';
    return text.replace(/\n{3,}/g, '\n\n').slice(0, 6000);
  }

  function lookup(index) {
    if (typeof index === 'string' && index.trim() !== '') index = Number(index);
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0) return null;
    return elementMap[index] || null;
  }

  function noElement(index) {
    return failure('No element at index ' + index + '. Call read_page again.');
  }

  // ---------------------------------------------------------------- actions

  function readPage() {
    var elements = snapshot();
    return ok({ url: location.href, title: document.title, elements: elements, text: pageText() });
  }

  async function click(msg) {
    var el = lookup(msg.index);
    if (!el) return noElement(msg.index);
    var label = labelOf(el);
    var human = isHuman(msg);
    el.scrollIntoView({ block: 'center', inline: 'center' });
    var box = el.getBoundingClientRect();
    var x = box.left + box.width / 2;
    var y = box.top + box.height / 2;
    if (human) {
      // Aim somewhere on the element, not dead centre, and never on its very edge.
      x += randomBetween(-1, 1) * (box.width / 4);
      y += randomBetween(-1, 1) * (box.height / 4);
      x = Math.min(Math.max(x, box.left + 1), box.right - 1);
      y = Math.min(Math.max(y, box.top + 1), box.bottom - 1);
    }
    await moveCursor(x, y, human);
    if (human) await sleep(randomBetween(120, 260));
    ripple(x, y);
    flash(el);
    activate(el);
    return ok('Clicked [' + msg.index + '] ' + (label || tagOf(el)));
  }

  async function fill(msg) {
    var el = lookup(msg.index);
    if (!el) return noElement(msg.index);
    var text = textArg(msg.text);
    var human = isHuman(msg);
    el.scrollIntoView({ block: 'center' });
    var c = centreOf(el);
    await moveCursor(c.x, c.y, human);
    flash(el);
    el.focus();
    if (human) {
      await typeText(el, text, msg.speed);
    } else if (isEditableContent(el)) {
      el.textContent = text;
      fire(el, 'input');
    } else {
      setNativeValue(el, text);
      fire(el, 'input');
      fire(el, 'change');
    }
    return ok('Filled [' + msg.index + '] with "' + chars(text).slice(0, 60).join('') + '"');
  }

  function findOption(wanted) {
    var candidates = Array.prototype.filter.call(document.querySelectorAll(OPTION_LIKE), isVisible);
    var texts = candidates.map(function (el) {
      return collapse(el.innerText || el.textContent || '');
    });
    for (var i = 0; i < candidates.length; i++) {
      if (texts[i].toLowerCase() === wanted) return { el: candidates[i], text: texts[i] };
    }
    for (var j = 0; j < candidates.length; j++) {
      if (texts[j].toLowerCase().indexOf(wanted) >= 0) return { el: candidates[j], text: texts[j] };
    }
    return null;
  }

  function editableInside(el) {
    var tag = tagOf(el);
    if (tag === 'input' || tag === 'textarea' || isEditableContent(el)) return el;
    return el.querySelector('input,textarea,[contenteditable=true],[contenteditable=""]');
  }

  async function customDropdown(trigger, value) {
    var wanted = value.toLowerCase();
    var c = centreOf(trigger);
    clickSequence(trigger, c.x, c.y);
    await sleep(240);
    var match = findOption(wanted);
    if (!match) {
      var field = editableInside(trigger);
      if (field) {
        field.focus();
        setFieldText(field, value);
        fireInput(field, value);
        await sleep(300);
        match = findOption(wanted);
      }
    }
    if (!match) {
      trigger.dispatchEvent(keyEvent('keydown', 'Escape', 'Escape', 27, 0));
      return failure(
        'Opened the dropdown but found no option matching "' + value +
          '". Try: click the dropdown, read_page, then click the option by its index.'
      );
    }
    match.el.scrollIntoView({ block: 'center' });
    var m = centreOf(match.el);
    await moveCursor(m.x, m.y, false);
    flash(match.el);
    clickSequence(match.el, m.x, m.y);
    return ok('Selected "' + (match.text || value) + '" from the dropdown.');
  }

  async function selectOption(msg) {
    var el = lookup(msg.index);
    if (!el) return noElement(msg.index);
    var value = textArg(msg.value).trim();
    el.scrollIntoView({ block: 'center' });
    var c = centreOf(el);
    await moveCursor(c.x, c.y, false);
    flash(el);
    if (tagOf(el) !== 'select') return customDropdown(el, value);
    var wanted = value.toLowerCase();
    var options = Array.from(el.options);
    var chosen =
      options.find(function (o) {
        return o.value.toLowerCase() === wanted || o.text.trim().toLowerCase() === wanted;
      }) ||
      options.find(function (o) {
        return o.text.toLowerCase().indexOf(wanted) >= 0;
      });
    if (!chosen) return failure('No option matching "' + textArg(msg.value) + '".');
    setNativeValue(el, chosen.value);
    fire(el, 'input');
    fire(el, 'change');
    return ok('Selected "' + chosen.text.trim() + '"');
  }

  function scroll(msg) {
    var step = window.innerHeight * 0.85;
    var direction = msg.direction;
    if (direction === 'up') {
      window.scrollBy({ top: -step, behavior: 'smooth' });
    } else if (direction === 'top') {
      window.scrollTo({ top: 0, behavior: 'smooth' });
    } else if (direction === 'bottom') {
      var height = (document.body || document.documentElement).scrollHeight;
      window.scrollTo({ top: height, behavior: 'smooth' });
    } else {
      window.scrollBy({ top: step, behavior: 'smooth' });
    }
    return ok('Scrolled ' + direction + '.');
  }

  function findText(msg) {
    var query = textArg(msg.query).trim();
    if (query === '') return failure('Empty search query.');
    var none = 'No matches found for "' + query + '".';
    if (!document.body) return ok(none);
    var needle = query.toLowerCase();
    var matches = [];
    var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    var node;
    while (matches.length < 10 && (node = walker.nextNode())) {
      var text = node.nodeValue || '';
      var at = text.toLowerCase().indexOf(needle);
      if (at < 0) continue;
      var parent = node.parentElement;
      if (!parent || /^(script|style|noscript|template)$/.test(tagOf(parent)) || !isVisible(parent)) continue;
      var start = Math.max(0, at - 40);
      var end = Math.min(text.length, at + query.length + 40);
      var context = collapse(text.slice(start, end));
      if (start > 0) context = '…' + context;
      if (end < text.length) context += '…';
      matches.push({ parent: parent, context: context });
    }
    if (matches.length === 0) return ok(none);
    matches[0].parent.scrollIntoView({ behavior: 'smooth', block: 'center' });
    flash(matches[0].parent);
    var lines = matches.map(function (m, i) {
      return i + 1 + '. ' + m.context;
    });
    var count = matches.length + (matches.length === 10 ? '+' : '');
    return ok(
      'Found ' + count + ' match(es) for "' + query + '" (first scrolled into view):\n' + lines.join('\n')
    );
  }

  function readSelection() {
    var selection = window.getSelection ? String(window.getSelection() || '').trim() : '';
    return ok(selection || '(nothing selected)');
  }

  function deleteBackward(el) {
    var value = String(el.value);
    var start = value.length;
    var end = value.length;
    try {
      if (typeof el.selectionStart === 'number') {
        start = el.selectionStart;
        end = el.selectionEnd;
      }
    } catch (e) {
      // Fields such as email and number have no caret to read; work at the end.
    }
    var caret;
    if (start !== end) {
      value = value.slice(0, start) + value.slice(end);
      caret = start;
    } else if (start > 0) {
      // A character before the caret may be a surrogate pair.
      var before = chars(value.slice(0, start));
      before.pop();
      var head = before.join('');
      value = head + value.slice(start);
      caret = head.length;
    } else {
      return;
    }
    setNativeValue(el, value);
    try {
      el.setSelectionRange(caret, caret);
    } catch (e) {
      // No caret in this kind of field.
    }
    if (typeof InputEvent === 'function') {
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    } else {
      fire(el, 'input');
    }
  }

  function pressKey(msg) {
    var keyName = msg.key;
    if (typeof keyName !== 'string' || !Object.prototype.hasOwnProperty.call(KEYS, keyName)) {
      return failure('Unsupported key: ' + keyName + '.');
    }
    var key = KEYS[keyName];
    var el = document.activeElement && document.activeElement !== document.documentElement ? document.activeElement : null;
    if (!el) el = document.body;
    if (!el) return failure('No focusable element on this page.');
    var proceed = el.dispatchEvent(keyEvent('keydown', keyName, key.code, key.keyCode, 0));
    el.dispatchEvent(keyEvent('keypress', keyName, key.code, key.keyCode, keyName === 'Enter' ? 13 : 0));
    el.dispatchEvent(keyEvent('keyup', keyName, key.code, key.keyCode, 0));
    var tag = tagOf(el);
    if (proceed) {
      if (keyName === 'Enter' && tag === 'input' && el.form) {
        if (typeof el.form.requestSubmit === 'function') el.form.requestSubmit();
        else el.form.submit();
      } else if (keyName === 'Backspace' && (tag === 'input' || tag === 'textarea')) {
        deleteBackward(el);
      }
    }
    return ok('Pressed ' + keyName + ' on <' + el.tagName.toLowerCase() + '>.');
  }

  function isFileInput(el) {
    return !!el && tagOf(el) === 'input' && String(el.type).toLowerCase() === 'file';
  }

  function fileInputFor(index) {
    var all = Array.from(document.querySelectorAll('input[type=file i]'));
    var el = lookup(index);
    if (el) {
      if (isFileInput(el)) return el;
      var form = el.form || (el.closest ? el.closest('form') : null);
      var inForm = form ? form.querySelector('input[type=file i]') : null;
      if (inForm) return inForm;
      if (el.htmlFor) {
        var named = document.getElementById(el.htmlFor);
        if (isFileInput(named)) return named;
      }
      var after = all.find(function (f) {
        return (el.compareDocumentPosition(f) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      });
      if (after) return after;
    }
    if (all.length === 1) return all[0];
    return all.find(isVisible) || all[all.length - 1] || null;
  }

  function setFile(msg) {
    var input = fileInputFor(msg.index);
    if (!input) {
      return failure('No file input found on this page. If there is an upload button, click it first, then try again.');
    }
    try {
      var name = textArg(msg.name) || 'upload';
      var type = textArg(msg.mediaType) || 'application/octet-stream';
      var binary = atob(textArg(msg.data).replace(/\s+/g, ''));
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      var file = new File([bytes], name, { type: type });
      var transfer = new DataTransfer();
      transfer.items.add(file);
      input.files = transfer.files;
      input.focus();
      fire(input, 'input');
      fire(input, 'change');
      flash(input);
      return ok('Attached "' + name + '" (' + Math.round(file.size / 1024) + ' KB) to the page\'s file input.');
    } catch (err) {
      return failure('Could not attach the file: ' + errorText(err));
    }
  }

  async function moveMouse(msg) {
    var x = pointArg(msg.x);
    var y = pointArg(msg.y);
    await moveCursor(x, y, false);
    var answer = 'Moved the pointer to (' + x + ', ' + y + ').';
    var el = document.elementFromPoint(x, y);
    if (el && el !== document.documentElement && el !== document.body) {
      answer += ' Hovering ' + shortDescription(el) + '.';
    }
    return ok(answer);
  }

  async function clickAt(msg) {
    var x = pointArg(msg.x);
    var y = pointArg(msg.y);
    var human = isHuman(msg);
    var px = x;
    var py = y;
    if (human) {
      px = Math.round(x + randomBetween(-3, 3));
      py = Math.round(y + randomBetween(-3, 3));
    }
    await moveCursor(px, py, human);
    if (human) await sleep(randomBetween(120, 260));
    var el = document.elementFromPoint(px, py);
    if (!el) return failure('Nothing clickable at (' + x + ', ' + y + ').');
    ripple(px, py);
    clickSequence(el, px, py);
    return ok('Clicked ' + shortDescription(el) + ' at (' + px + ', ' + py + ').');
  }

  function viewport() {
    return { dpr: window.devicePixelRatio || 1, vw: window.innerWidth, vh: window.innerHeight };
  }

  function pageMetrics() {
    return ok(viewport());
  }

  function elementBoxes() {
    snapshot();
    var v = viewport();
    var boxes = [];
    elementMap.forEach(function (el, i) {
      var r = el.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return;
      if (r.right <= 0 || r.bottom <= 0 || r.left >= v.vw || r.top >= v.vh) return;
      var x = Math.max(0, Math.round(r.left));
      var y = Math.max(0, Math.round(r.top));
      var w = Math.min(Math.round(r.right), v.vw) - x;
      var h = Math.min(Math.round(r.bottom), v.vh) - y;
      var label = chars(labelOf(el) || tagOf(el)).slice(0, 40).join('');
      boxes.push({ i: i, x: x, y: y, w: w, h: h, label: label });
    });
    return ok({ dpr: v.dpr, vw: v.vw, vh: v.vh, boxes: boxes, url: location.href, title: document.title });
  }

  var ACTIONS = {
    read_page: readPage,
    click: click,
    fill: fill,
    select_option: selectOption,
    scroll: scroll,
    find_text: findText,
    read_selection: readSelection,
    press_key: pressKey,
    set_file: setFile,
    move_mouse: moveMouse,
    click_at: clickAt,
    page_metrics: pageMetrics,
    element_boxes: elementBoxes,
  };

  async function dispatch(msg) {
    var action = msg === null || msg === undefined ? undefined : msg.action;
    if (typeof action !== 'string' || !Object.prototype.hasOwnProperty.call(ACTIONS, action)) {
      return failure('Unknown action: ' + action);
    }
    return ACTIONS[action](msg);
  }

  chrome.runtime.onMessage.addListener(function (msg, sender, sendResponse) {
    dispatch(msg).then(sendResponse, function (err) {
      sendResponse(failure(errorText(err)));
    });
    return true;
  });
})();
