// The options page's Behavior section: how far the agent goes on its own (the step limit, the
// task budget, long tasks), what it sends and shows (pictures, streamed replies) and what it asks
// before doing (browser actions, system control). The limits are those the program applies when
// it reads them.
'use strict';
(function () {
  const root = document.getElementById('behavior-form');
  if (!root || !window.chrome || !chrome.storage || !window.VelmoraSettings) return;

  VelmoraSettings.form(root, 'behavior', [
    {
      legend: 'Agent',
      fields: [
        { id: 'max-steps', path: 'maxSteps', kind: 'int', min: 1, max: 120, def: 40, label: 'Step limit',
          hint: 'The most actions the agent takes for one message before it stops and asks you to continue.' },
        { id: 'stream', path: 'stream', kind: 'bool', def: true, label: 'Show replies as they are written',
          hint: 'When off, each reply appears once it is complete.' },
        { id: 'vision', path: 'visionEnabled', kind: 'bool', def: true, label: 'Send pictures to the model',
          hint: 'Attached pictures and page screenshots go to the model; when off, only text does.' },
      ],
    },
    {
      legend: 'Task budget',
      fields: [
        { id: 'task-budget', path: 'taskBudgetEuro', kind: 'money', def: 2, label: 'Budget per task in euros',
          hint: 'The most one message or one long task may spend on AI Velmora Cloud models; 0 means no limit. ' +
            'Other providers are not counted.' },
      ],
    },
    {
      legend: 'Long tasks',
      intro: 'A long task works on one goal in rounds: each round plans one step, carries it out and checks the result.',
      fields: [
        { id: 'long-task-auto', path: 'longTaskAuto', kind: 'bool', def: true,
          label: 'Offer a long task when a chat reaches its step limit',
          hint: 'When a message stops at the step limit with its plan unfinished, offer to go on as a long task.' },
        { id: 'long-task-rounds', path: 'longTaskMaxRounds', kind: 'int', min: 1, max: 30, def: 10, label: 'Rounds',
          hint: 'A long task pauses after this many rounds; you can resume it.' },
        { id: 'long-task-steps', path: 'longTaskExecutorSteps', kind: 'int', min: 1, max: 120, def: 20,
          label: 'Steps per round', hint: 'The most actions the agent takes in one round.' },
        { id: 'long-task-retries', path: 'longTaskMaxRetries', kind: 'int', min: 0, max: 5, def: 2,
          label: 'Retries of a failed round',
          hint: 'How often a step whose check failed is tried again before the task plans around it.' },
      ],
    },
    {
      legend: 'Browser actions',
      fields: [
        { id: 'permission-mode', path: 'permissionMode', kind: 'choice', def: 'ask', other: 'auto',
          options: [['ask', 'Ask before each one'], ['auto', 'Run them without asking']],
          label: 'Clicking, typing and navigating on web pages',
          hint: 'Asking lets you check each action on a page before it happens.' },
      ],
    },
    {
      id: 'system-control',
      legend: 'System control',
      fields: [
        { id: 'os-automation', path: 'osAutomation', kind: 'choice', def: 'ask', other: 'auto',
          options: [['ask', 'Ask before each one'], ['auto', 'Run them without asking'], ['off', 'Off: never run them']],
          label: 'Commands, files, programs and the clipboard on this computer',
          hint: 'Off refuses every such action; asking shows each one to you first.' },
      ],
    },
  ]);
})();
