// Development shell page: the header's menu button (the tray menu's items) and settings button, and the program's commands
// to the shell page ("show-sidebar").
'use strict';
(function () {
  const bridge = window.zeZovoverAR;
  if (!bridge) return;
  const menuButton = document.getElementById('app-menu');
  menuButton.addEventListener('click', () => {
    const r = menuButton.getBoundingClientRect();
    bridge.openAppMenu({ x: r.left, y: r.top, w: r.width, h: r.height });
  });
  document.getElementById('open-settings').addEventListener('click', () => bridge.openOptions());
  bridge.onCommand((command) => {
    document.body.dataset.lastCommand = String(command);
    const status = document.getElementById('status');
    if (command === 'show-sidebar' && status) status.textContent = 'side panel requested';
  });
})();
