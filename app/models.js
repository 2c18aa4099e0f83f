// The options page's Models section: the local models of the catalogue with their size, the
// memory they need and their state, and what can be done with each (Download with its progress,
// Start, Stop, Delete), Refresh the list, and the engine's error. Everything comes from the
// status payload: the local_* commands answer it and the "local-llm" event brings each change.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const list = $('models-list');
  const status = $('models-status');
  const error = $('models-error');
  const refresh = $('models-refresh');
  if (!list || !window.__VELMORA__ || !window.VelmoraSettings) return;
  const api = window.__VELMORA__;
  const el = VelmoraSettings.el;
  const say = (text, kind) => VelmoraSettings.say(status, text, kind);

  function size(bytes) {
    if (typeof bytes !== 'number' || bytes <= 0) return '';
    if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + ' GB';
    if (bytes >= 1e6) return Math.round(bytes / 1e6) + ' MB';
    return Math.max(1, Math.round(bytes / 1e3)) + ' KB';
  }

  function stateOf(payload, model) {
    if (payload.modelId === model.id) {
      if (payload.state === 'downloading') {
        const got = payload.progress ? payload.progress.got : 0;
        const total = payload.progress ? payload.progress.total : 0;
        const pct = total > 0 ? Math.min(100, Math.floor((got * 100) / total)) : 0;
        return { text: 'Downloading… ' + pct + '%', pct };
      }
      if (payload.state === 'starting') return { text: 'Starting…' };
      if (payload.state === 'running') return { text: 'Running' };
      // A start needs the model on disk, so an error on a model that is not there is its download's.
      if (payload.state === 'error') return { text: model.downloaded ? 'Stopped with an error' : 'Download stopped' };
    }
    return { text: model.downloaded ? 'Downloaded' : 'Not downloaded' };
  }

  async function act(command, model, done) {
    try {
      render(await api.invoke(command, model ? { modelId: model.id } : {}));
      if (done) say(done, 'ok');
    } catch (err) {
      say(VelmoraSettings.sentence(err), 'error');
    }
  }

  function button(text, onClick, name) {
    const b = el('button', 'model-action', text);
    b.type = 'button';
    b.dataset.action = name;
    b.addEventListener('click', onClick);
    return b;
  }

  // The engine's exit as a person reads it: "signal: 9 (SIGKILL)" and "exit status: 1" are the
  // process layer's words.
  function engineError(text) {
    const stopped = /^the local engine stopped unexpectedly \((?:signal: (\d+).*|exit status: (-?\d+))\)$/.exec(text);
    if (!stopped) return VelmoraSettings.sentence(text);
    const how = stopped[1] ? 'it was ended by signal ' + stopped[1] : 'it quit with code ' + stopped[2];
    return 'The local model stopped unexpectedly (' + how + '). Start it again to go on using it.';
  }

  // A download's failure as a phrase for "The download stopped: …": the host's answer or the
  // file's trouble in words, without the addresses and error numbers the engine's text carries.
  function downloadReason(text) {
    const status = /^download failed: HTTP status (?:client|server) error (\d+)(?: \(([^)]*)\))?/.exec(text);
    if (status) return 'the model\'s host answered ' + status[1] + (status[2] ? ' (' + status[2] + ')' : '');
    if (/^download failed: error following redirect/.test(text)) return 'the model\'s host redirected it too often';
    if (/^download failed: builder error/.test(text)) return 'the model\'s address is not usable';
    if (/^download failed: /.test(text)) return 'the model\'s host could not be reached';
    if (/^download stalled/.test(text)) return 'nothing arrived for a minute — check the connection and try again';
    if (/^download interrupted: /.test(text)) return 'the connection broke off before the file was complete';
    return text.replace(/ \(os error -?\d+\)$/, '').replace(/[.]$/, '');
  }

  function render(payload) {
    if (!VelmoraSettings.isObject(payload)) return;
    error.hidden = payload.state !== 'error' || !payload.error;
    const failed = (Array.isArray(payload.models) ? payload.models : []).find((m) => m.id === payload.modelId);
    const downloadFailed = payload.state === 'error' && failed && !failed.downloaded;
    error.textContent = !payload.error ? ''
      : downloadFailed ? 'The download stopped: ' + downloadReason(payload.error) + '.'
      : engineError(payload.error);
    const busy = payload.state === 'downloading' || payload.state === 'starting';
    list.textContent = '';
    for (const model of Array.isArray(payload.models) ? payload.models : []) {
      const item = el('li', 'model-entry');
      item.dataset.model = model.id;
      const head = el('div', 'model-head');
      head.appendChild(el('span', 'model-name', model.name || model.id));
      const st = stateOf(payload, model);
      head.appendChild(el('span', 'model-state dim', st.text));
      item.appendChild(head);
      const facts = [size(model.size), model.minRamGb > 0 ? 'needs ' + model.minRamGb + ' GB of memory' : '']
        .filter(Boolean)
        .join(' · ');
      if (model.desc) item.appendChild(el('p', 'model-desc', model.desc));
      if (facts) item.appendChild(el('div', 'model-facts dim', facts));
      if (typeof st.pct === 'number') {
        const bar = el('progress', 'model-progress');
        bar.max = 100;
        bar.value = st.pct;
        item.appendChild(bar);
      }
      const actions = el('div', 'model-actions row');
      if (model.running) {
        actions.appendChild(button('Stop', () => act('local_stop', null, 'The local model was stopped.'), 'stop'));
      } else if (model.downloaded) {
        const start = button('Start', () => act('local_start', model), 'start');
        start.disabled = busy;
        actions.appendChild(start);
        const del = button('Delete', () => {
          if (del.dataset.armed !== 'true') {
            del.dataset.armed = 'true';
            del.textContent = 'Delete for good';
            return;
          }
          act('local_delete', model, 'Deleted ' + (model.name || model.id) + '.');
        }, 'delete');
        del.disabled = busy;
        actions.appendChild(del);
      } else if (payload.state === 'downloading' && payload.modelId === model.id) {
        actions.appendChild(button('Stop', () => act('local_stop', null), 'stop'));
      } else {
        const download = button('Download', () => act('local_download', model), 'download');
        download.disabled = busy || payload.state === 'running';
        actions.appendChild(download);
      }
      if (payload.state === 'starting' && payload.modelId === model.id)
        actions.appendChild(button('Stop', () => act('local_stop', null), 'stop'));
      item.appendChild(actions);
      list.appendChild(item);
    }
  }

  // The refresh never rejects: its payload says whether a list came and which list is shown.
  refresh.addEventListener('click', async () => {
    refresh.disabled = true;
    try {
      const payload = await api.invoke('local_manifest_refresh', {});
      render(payload);
      const failed = typeof payload.refreshError === 'string' && payload.refreshError !== '';
      if (!failed) say('The model list is up to date.', 'ok');
      else say(payload.refreshError + (payload.builtinList ? ' The list built into AI Velmora is shown.' : ''), 'error');
    } catch (err) {
      say(VelmoraSettings.sentence(err), 'error');
    }
    refresh.disabled = false;
  });
  api.listen('local-llm', (e) => render(e.payload));
  act('local_status', null);
})();
