// The avatar voice conversation of the side panel: the program holds the Gemini Live session;
// this page captures the microphone as 16 kHz mono 16-bit PCM and hands it over in Base64
// chunks of about 100 ms, plays the avatar's 24 kHz PCM in the order it arrives, and shows both
// speakers' transcripts. Text from the service is only ever set as textContent.
'use strict';
(function () {
  const api = window.zeZovoverAR;
  const { base64, microphoneProblem } = window.VelmoraPanel;
  const $ = (id) => document.getElementById(id);
  const ui = {
    box: $('avatar'), character: $('avatar-character'), voice: $('avatar-voice'), scenario: $('avatar-scenario'),
    start: $('avatar-start'), stop: $('avatar-stop'), status: $('avatar-status'), transcript: $('avatar-transcript'),
    speaking: $('avatar-speaking'), text: $('avatar-text'),
  };
  if (!api || !api.avatarLiveStart || !ui.box) return;
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia || !window.AudioContext) return;
  ui.box.hidden = false;

  const MIC_RATE = 16000;
  const CHUNK_SAMPLES = MIC_RATE / 10;  // 100 ms
  const PLAY_RATE = 24000;
  const CLOSED_TEXT = {
    stopped: 'The voice conversation ended.',
    server_error: 'Gemini Live ended the voice conversation.',
    connection_lost: 'The connection to Gemini Live was lost.',
  };

  const live = {
    id: null,          // the running session
    starting: false,
    mic: null,         // {stream, context, node}
    pending: [],       // resampled microphone samples not sent yet
    carry: 0,          // where the resampler stands in the next input block
    player: null,      // the AudioContext the avatar is heard through
    playAt: 0,         // when the next chunk starts
    sources: new Set(),
    queued: 0,         // audio chunks handed to the playback queue this session
    line: null,        // the transcript line being added to: {speaker, el}
    lastError: '',
    early: [],         // events that came before the start told this page its session id
  };

  function setStatus(text, reason) {
    ui.status.textContent = text;
    if (reason) ui.status.dataset.reason = reason;
    else delete ui.status.dataset.reason;
  }

  function setRunning(running) {
    ui.start.disabled = running || live.starting;
    ui.stop.disabled = !running;
    ui.text.disabled = !running;
    ui.character.disabled = ui.voice.disabled = ui.scenario.disabled = running || live.starting;
  }

  function setSpeaking() {
    const on = live.sources.size > 0;
    ui.speaking.hidden = !on;
    ui.speaking.classList.toggle('speaking', on);
  }

  // ---- microphone ----

  function sendChunk(samples) {
    const bytes = new Uint8Array(samples.length * 2);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(i * 2, s < 0 ? s * 0x8000 : s * 0x7fff, true);
    }
    const id = live.id;
    if (!id) return;
    api.avatarLiveAudio(id, base64(bytes)).catch(() => {});
  }

  // Linear interpolation down to MIC_RATE, carried across blocks.
  function takeBlock(input, rate) {
    const step = rate / MIC_RATE;
    let x = live.carry;
    for (; x < input.length - 1; x += step) {
      const k = Math.floor(x), f = x - k;
      live.pending.push(input[k] + (input[k + 1] - input[k]) * f);
    }
    live.carry = x - input.length;
    while (live.pending.length >= CHUNK_SAMPLES) sendChunk(live.pending.splice(0, CHUNK_SAMPLES));
  }

  async function openMicrophone() {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    const node = context.createScriptProcessor(2048, 1, 1);
    node.onaudioprocess = (e) => { if (live.id) takeBlock(e.inputBuffer.getChannelData(0), context.sampleRate); };
    source.connect(node);
    // The node runs only while it leads somewhere; it writes nothing, so nothing is heard.
    node.connect(context.destination);
    if (context.state === 'suspended') await context.resume();
    live.mic = { stream, context, node };
  }

  function closeMicrophone() {
    const m = live.mic;
    live.mic = null;
    live.pending = [];
    live.carry = 0;
    if (!m) return;
    m.node.onaudioprocess = null;
    m.node.disconnect();
    m.stream.getTracks().forEach((t) => t.stop());
    m.context.close().catch(() => {});
  }

  // ---- playback ----

  function play(data) {
    let bytes;
    try { bytes = atob(data); } catch (e) { return; }
    const count = Math.floor(bytes.length / 2);
    if (!count) return;
    if (!live.player) live.player = new AudioContext();
    const buffer = live.player.createBuffer(1, count, PLAY_RATE);
    const out = buffer.getChannelData(0);
    for (let i = 0; i < count; i++) {
      let v = bytes.charCodeAt(i * 2) | (bytes.charCodeAt(i * 2 + 1) << 8);
      if (v >= 0x8000) v -= 0x10000;
      out[i] = v / 0x8000;
    }
    const source = live.player.createBufferSource();
    source.buffer = buffer;
    source.connect(live.player.destination);
    live.playAt = Math.max(live.playAt, live.player.currentTime);
    source.start(live.playAt);
    live.playAt += buffer.duration;
    live.sources.add(source);
    source.onended = () => { live.sources.delete(source); setSpeaking(); };
    live.queued += 1;
    ui.box.dataset.queued = String(live.queued);
    setSpeaking();
  }

  // The user spoke over the avatar: what it had still to say is dropped.
  function flushPlayback() {
    live.sources.forEach((s) => { s.onended = null; try { s.stop(); } catch (e) { /* already ended */ } });
    live.sources.clear();
    live.playAt = 0;
    setSpeaking();
  }

  // ---- transcripts ----

  function addTranscript(speaker, text) {
    if (!live.line || live.line.speaker !== speaker) {
      const el = document.createElement('p');
      el.className = 'line ' + (speaker === 'user' ? 'user' : 'avatar');
      ui.transcript.appendChild(el);
      live.line = { speaker, el };
    }
    live.line.el.textContent += text;
    ui.transcript.scrollTop = ui.transcript.scrollHeight;
  }

  // ---- the session ----

  // `message`: the program's own sentence for why the conversation ended, when it has one.
  function ended(reason, message) {
    live.id = null;
    closeMicrophone();
    flushPlayback();
    live.line = null;
    setRunning(false);
    const text = message
      || (reason === 'server_error' && live.lastError ? live.lastError : CLOSED_TEXT[reason] || CLOSED_TEXT.connection_lost);
    setStatus(text, reason);
  }

  function handle(e) {
    switch (e.type) {
      case 'audio': if (typeof e.data === 'string') play(e.data); break;
      case 'interrupted': flushPlayback(); break;
      case 'transcript': if (typeof e.text === 'string') addTranscript(e.speaker, e.text); break;
      case 'turn_complete': live.line = null; break;
      case 'error': live.lastError = typeof e.message === 'string' ? e.message : ''; break;
      case 'go_away': setStatus('Gemini Live will end this conversation soon.'); break;
      case 'closed':
        ended(typeof e.reason === 'string' ? e.reason : 'connection_lost', typeof e.message === 'string' ? e.message : '');
        break;
    }
  }

  api.onAvatarLive((e) => {
    if (!e) return;
    if (live.starting && !live.id) {
      live.early.push(e);
      return;
    }
    if (live.id && e.sessionId === live.id) handle(e);
  });

  async function start() {
    if (live.id || live.starting) return;
    live.starting = true;
    live.lastError = '';
    live.queued = 0;
    delete ui.box.dataset.queued;
    setRunning(false);
    setStatus('Connecting…');
    ui.transcript.textContent = '';
    try {
      // The microphone first: a refused microphone opens no paid session.
      await openMicrophone();
      const id = await api.avatarLiveStart({
        character: ui.character.value, voice: ui.voice.value, scenario: ui.scenario.value,
      });
      live.id = id;
      ui.box.dataset.session = id;
      setStatus('Listening…');
      setRunning(true);
      const early = live.early;
      live.early = [];
      early.forEach((e) => { if (live.id && e.sessionId === live.id) handle(e); });
    } catch (e) {
      closeMicrophone();
      // A browser exception names the microphone's trouble in its own words; the program's
      // commands answer in sentences.
      const fromBrowser = e && typeof e.name === 'string' && e.name !== 'Error';
      setStatus(fromBrowser ? microphoneProblem(e) : (e && e.message ? e.message : 'The conversation could not start.'));
      setRunning(false);
    } finally {
      live.starting = false;
      live.early = [];
      setRunning(!!live.id);
    }
  }

  function stop() {
    const id = live.id;
    if (!id) return;
    closeMicrophone();
    api.avatarLiveStop(id).catch(() => {});
  }

  function sendText() {
    const text = ui.text.value;
    if (!live.id || !text.trim()) return;
    ui.text.value = '';
    addTranscript('user', text.trim());
    live.line = null;
    api.avatarLiveText(live.id, text).catch((e) => setStatus(e && e.message ? e.message : String(e)));
  }

  ui.start.addEventListener('click', start);
  ui.stop.addEventListener('click', stop);
  ui.text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      sendText();
    }
  });
  window.addEventListener('pagehide', () => {
    closeMicrophone();
    flushPlayback();
  });
})();
