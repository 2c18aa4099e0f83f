// Development shell page: the header's menu and settings buttons, and the program's commands
// to the shell page ("show-sidebar").
'use strict';
(function () {
  const bridge = window.zeZovoverAR;
  if (!bridge) return;
  document.getElementById('app-menu').addEventListener('click', () => bridge.openAppMenu());
  document.getElementById('open-settings').addEventListener('click', () => bridge.openOptions());
  bridge.onCommand((command) => {
    document.body.dataset.lastCommand = String(command);
    const status = document.getElementById('status');
    if (command === 'show-sidebar' && status) status.textContent = 'side panel requested';
  });
})();
