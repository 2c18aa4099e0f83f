#pragma once
// Fixture pages for the page-bridge tests. Each page records, in its own JavaScript world, what
// its listeners saw (window.seen), so a test can tell that the tab script's actions reach the
// page the way a user's would.

namespace velmora::testing {

inline constexpr const char* kFormPage = R"html(<!doctype html>
<html><head><title>Form fixture</title><link rel="icon" href="/icon.png"></head>
<body>
<h1>Order form</h1>
<p>Fill in the form below.</p>
<a href="/next?x=1">Next page</a>
<a href="javascript:void(0)">Script link</a>
<button id="press" onclick="window.clicks = (window.clicks || 0) + 1">Press me</button>
<button disabled>Disabled</button>
<div style="display:none"><button>Hidden away</button></div>
<button style="visibility:hidden">Invisible</button>
<button style="opacity:0">Transparent</button>
<input type="hidden" name="token" value="t">
<input id="name" type="text" placeholder="Your name">
<input id="secret" type="password" value="hunter2" aria-label="Password">
<textarea id="notes" name="notes"></textarea>
<div id="editor" contenteditable="true" aria-label="Editor"></div>
<select id="colour"><option value="r">Red</option><option value="g">Green</option><option value="b">Dark blue</option></select>
<input type="checkbox" id="agree" aria-label="Agree">
<div id="fruit" role="button" tabindex="0" aria-label="Fruit">Choose fruit</div>
<ul id="fruits" style="display:none">
  <li role="option">Apple</li>
  <li role="option">Banana split</li>
</ul>
<form id="search" action="/submitted" method="get"><input id="q" name="q" aria-label="Search"></form>
<input id="upload" type="file" aria-label="Upload">
<script>
  window.seen = [];
  for (const id of ['name', 'notes', 'colour', 'q', 'upload']) {
    const el = document.getElementById(id);
    el.addEventListener('input', e => seen.push(id + ':input:' + (el.type === 'file' ? el.files.length : el.value)));
    el.addEventListener('change', e => seen.push(id + ':change:' + (el.type === 'file' ? el.files.length : el.value)));
  }
  document.getElementById('editor').addEventListener('input', e => seen.push('editor:input:' + e.target.textContent));
  document.getElementById('agree').addEventListener('click', e => seen.push('agree:click:' + e.target.checked));
  document.getElementById('q').addEventListener('keydown', e => seen.push('q:keydown:' + e.key + ':' + e.keyCode));
  document.getElementById('upload').addEventListener('change', e => {
    const f = e.target.files[0];
    seen.push('upload:file:' + f.name + ':' + f.type + ':' + f.size);
  });
  const fruit = document.getElementById('fruit');
  const list = document.getElementById('fruits');
  fruit.addEventListener('click', () => { list.style.display = 'block'; seen.push('fruit:open'); });
  for (const li of list.querySelectorAll('li')) {
    li.addEventListener('click', () => { fruit.textContent = li.textContent; list.style.display = 'none'; seen.push('fruit:' + li.textContent); });
  }
</script>
</body></html>)html";

inline constexpr const char* kTextPage = R"html(<!doctype html>
<html><head><title>Text fixture</title></head>
<body>
<p>The quick brown fox jumps over the lazy dog near the riverbank where the old mill stands today.</p>
<p>Another fox appears.</p>
<p style="display:none">A hidden fox sleeps.</p>
<script>var fox = 'fox in a script';</script>
<p id="long"></p>
<script>document.getElementById('long').textContent = 'word '.repeat(2000);</script>
</body></html>)html";

inline constexpr const char* kPlainPage = R"html(<!doctype html>
<html><head><title>Plain</title></head><body><p>Nothing to press here.</p></body></html>)html";

}  // namespace velmora::testing
