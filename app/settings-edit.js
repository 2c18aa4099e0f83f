// What the options page's sections share to edit the stored "settings" object: reading members
// by path, and saving only the members a person changed onto the object as it is stored at that
// moment, so members this page knows nothing of (and members another section or the program
// changed meanwhile) survive every save. Also the small forms of the Behavior and Memory
// sections, built from a table of fields.
'use strict';
window.VelmoraSettings = (function () {
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function getAt(obj, path) {
    let v = obj;
    for (const key of path.split('.')) {
      if (!isObject(v)) return undefined;
      v = v[key];
    }
    return v;
  }

  function setAt(obj, path, value) {
    const keys = path.split('.');
    let o = obj;
    for (const key of keys.slice(0, -1)) {
      if (!isObject(o[key])) o[key] = {};
      o = o[key];
    }
    o[keys[keys.length - 1]] = value;
  }

  // A failure as one sentence for a person.
  function sentence(err) {
    const s = String(err && err.message ? err.message : err).trim();
    // Some of the program's texts are clauses made to follow another's words.
    const whole = s.charAt(0).toUpperCase() + s.slice(1);
    return /[.!?]$/.test(whole) ? whole : whole + '.';
  }

  async function read() {
    const got = await chrome.storage.local.get('settings');
    return got && isObject(got.settings) ? got.settings : {};
  }

  // Writes `changes` (a Map of member path → value) over the stored object; answers the object
  // as written.
  async function update(changes) {
    const next = JSON.parse(JSON.stringify(await read()));
    for (const [path, value] of changes) setAt(next, path, value);
    await chrome.storage.local.set({ settings: next });
    return next;
  }

  // ---- forms built from fields ----
  //
  // A field: {id, path, kind, label, hint, def, ...}. Kinds:
  //   'int'    whole number from `min` to `max`;
  //   'money'  amount in euros, 0 or more;
  //   'bool'   a checkbox; `truthy` when its reader takes any falsy value as off (otherwise only
  //            false is off);
  //   'choice' one of `options` ([value, label] pairs); `other` is the value a stored text
  //            outside the list means to its reader.
  // What a field shows is what its reader makes of the stored value (a text outside a choice's
  // list, an out-of-range number), so the page never claims a setting the program does not follow.

  function effective(field, v) {
    if (v === undefined) return field.def;
    switch (field.kind) {
      case 'int': {
        const n = typeof v === 'number' ? v : NaN;
        if (!Number.isFinite(n)) return field.def;
        return Math.min(field.max, Math.max(field.min, Math.floor(n + 0.5)));
      }
      case 'money':
        return typeof v === 'number' && Number.isFinite(v) ? Math.max(0, v) : field.def;
      case 'bool':
        return field.truthy ? !!v : v !== false;
      case 'choice':
        return field.options.some(([value]) => value === v) ? v : field.other;
      default:
        return v;
    }
  }

  function defaultText(field) {
    if (field.kind === 'bool') return field.def ? 'on' : 'off';
    if (field.kind === 'money') return '€' + field.def;
    if (field.kind === 'choice') {
      const o = field.options.find(([value]) => value === field.def);
      return o ? o[1].toLowerCase() : String(field.def);
    }
    return String(field.def);
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function control(field) {
    if (field.kind === 'bool') {
      const box = document.createElement('input');
      box.type = 'checkbox';
      return box;
    }
    if (field.kind === 'choice') {
      const select = document.createElement('select');
      for (const [value, label] of field.options) {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = label;
        select.appendChild(o);
      }
      return select;
    }
    const input = document.createElement('input');
    input.inputMode = field.kind === 'money' ? 'decimal' : 'numeric';
    input.autocomplete = 'off';
    input.spellcheck = false;
    return input;
  }

  // The value to store from what the control holds, or the sentence that says what to fix.
  function parse(field, c) {
    if (field.kind === 'bool') return { value: c.checked };
    if (field.kind === 'choice') return { value: c.value };
    const raw = c.value.trim().replace(',', '.');
    if (field.kind === 'int') {
      const n = Number(raw);
      if (!/^\d+$/.test(raw) || n < field.min || n > field.max)
        return { error: field.label + ' must be a whole number from ' + field.min + ' to ' + field.max + '.' };
      return { value: n };
    }
    if (!/^\d+(\.\d{1,2})?$/.test(raw)) return { error: field.label + ' must be an amount such as 2 or 0.50.' };
    return { value: Number(raw) };
  }

  function show(field, c, value) {
    if (field.kind === 'bool') c.checked = !!value;
    else c.value = field.kind === 'money' ? String(Math.round(value * 100) / 100) : String(value);
  }

  // Builds the fields into `root` (fieldsets by `group`) with a Save button and its result
  // line; `prefix` names the result ("behavior" gives #behavior-save and #behavior-result).
  function form(root, prefix, groups) {
    const controls = new Map();  // field id → {field, control}
    const edited = new Set();    // ids of fields changed since the last save
    let stored = {};

    const saveRow = el('div', 'save-row');
    const save = el('button', 'primary', 'Save');
    save.type = 'button';
    save.id = prefix + '-save';
    const result = el('span', null);
    result.id = prefix + '-result';
    result.setAttribute('role', 'status');
    saveRow.append(save, result);

    function say(text, kind) {
      result.textContent = text;
      result.className = kind || '';
    }

    for (const group of groups) {
      const set = el('fieldset', 'settings-group');
      if (group.id) set.id = group.id;
      set.appendChild(el('legend', null, group.legend));
      if (group.intro) set.appendChild(el('p', 'dim group-intro', group.intro));
      for (const field of group.fields) {
        const c = control(field);
        c.id = field.id;
        const hint = el('span', 'hint', field.hint + ' Default: ' + defaultText(field) + '.');
        hint.id = field.id + '-hint';
        c.setAttribute('aria-describedby', hint.id);
        let row;
        if (field.kind === 'bool') {
          row = el('div', 'setting toggle');
          const label = el('label', 'toggle-label');
          label.append(c, el('span', null, field.label));
          row.append(label, hint);
        } else {
          row = el('div', 'setting');
          const label = el('label', null, field.label);
          label.htmlFor = c.id;
          row.append(label, c, hint);
        }
        set.appendChild(row);
        controls.set(field.id, { field, control: c });
        c.addEventListener(field.kind === 'bool' || field.kind === 'choice' ? 'change' : 'input', () => {
          edited.add(field.id);
          say('');
        });
      }
      root.appendChild(set);
    }
    root.appendChild(saveRow);

    function render() {
      for (const [id, { field, control: c }] of controls)
        if (!edited.has(id)) show(field, c, effective(field, getAt(stored, field.path)));
    }

    save.addEventListener('click', async () => {
      const changes = new Map();
      for (const id of edited) {
        const { field, control: c } = controls.get(id);
        const r = parse(field, c);
        if (r.error) {
          say(r.error, 'error');
          c.focus();
          return;
        }
        changes.set(field.path, r.value);
      }
      save.disabled = true;
      say('Saving…');
      try {
        stored = await update(changes);
        edited.clear();
        render();
        say('Saved.', 'ok');
      } catch (err) {
        say('The settings could not be saved: ' + sentence(err), 'error');
      } finally {
        save.disabled = false;
      }
    });

    chrome.storage.onChanged.addListener((changes, area) => {
      if (area !== 'local' || !changes || !changes.settings) return;
      stored = isObject(changes.settings.newValue) ? changes.settings.newValue : {};
      render();
    }, { keys: ['settings'] });

    render();
    read().then((s) => {
      stored = s;
      render();
    }, (err) => say('The settings could not be read: ' + sentence(err), 'error'));
  }

  // A result line's text and its kind ("ok", "error" or none), for the sections' save lines.
  function say(node, text, kind) {
    node.textContent = text;
    node.className = kind || '';
  }

  return { isObject, getAt, setAt, sentence, read, update, form, el, say };
})();
