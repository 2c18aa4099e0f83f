// How the side panel names a tool call for a person: a few words per built-in tool, an MCP tool
// as "{tool} ({server})", and its arguments as a short list of names and values.
'use strict';
(function () {
  const LABELS = {
    read_page: 'Read the page', click: 'Click on the page', fill: 'Fill in a field', select_option: 'Choose an option',
    scroll: 'Scroll the page', navigate: 'Open a page', get_current_url: 'Look at the address', open_tab: 'Open a tab',
    list_tabs: 'List the tabs', switch_tab: 'Switch tabs', close_tab: 'Close a tab', go_back: 'Go back',
    screenshot: 'Take a screenshot', screenshot_elements: 'Mark the page elements', move_mouse: 'Move the pointer',
    click_at: 'Click at a point', upload_image: 'Upload a picture', find_text: 'Find text on the page',
    read_selection: 'Read the selection', press_key: 'Press a key', wait: 'Wait',
    get_tasks: 'Read the task list', add_task: 'Add a task', complete_task: 'Complete a task', delete_task: 'Delete a task',
    get_workflows: 'List saved workflows', save_workflow: 'Save a workflow', run_workflow: 'Run a workflow',
    delete_workflow: 'Delete a workflow', list_workflow_graphs: 'List workflows', save_workflow_graph: 'Save a workflow',
    run_workflow_graph: 'Run a workflow', delete_workflow_graph: 'Delete a workflow',
    remember_page: 'Remember the page', save_to_memory: 'Remember a note', search_memory: 'Search memory',
    update_plan: 'Update the plan', spawn_subagents: 'Hand work to helpers', start_long_task: 'Start a long task',
    run_command: 'Run a command', read_disk_file: 'Read a file', write_disk_file: 'Write a file',
    list_directory: 'List a folder', launch_app: 'Open an app', read_clipboard: 'Read the clipboard',
    set_clipboard: 'Copy to the clipboard', list_windows: 'List the windows', focus_window: 'Bring a window forward',
    manage_window: 'Arrange a window', screenshot_desktop: 'Take a screenshot of the screen',
    system_click: 'Click on the screen', system_move_mouse: 'Move the pointer on the screen',
    system_press_keys: 'Press keys', system_type: 'Type text',
  };

  const MAX_VALUE = 120;
  const MAX_ARGS = 6;

  // "mcp__server__tool" (the names are the server's and the tool's own, made safe).
  function mcpParts(name) {
    const m = /^mcp__(.+?)__(.+)$/.exec(name);
    return m ? { server: m[1], tool: m[2] } : null;
  }

  function words(key) {
    const spaced = String(key).replace(/_/g, ' ').replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
    return spaced.charAt(0).toUpperCase() + spaced.slice(1);
  }

  function toolLabel(name) {
    const n = typeof name === 'string' ? name : '';
    if (Object.prototype.hasOwnProperty.call(LABELS, n)) return LABELS[n];
    const mcp = mcpParts(n);
    if (mcp) return mcp.tool.replace(/_/g, ' ') + ' (' + mcp.server + ')';
    return n ? words(n) : 'A tool';
  }

  function short(text) {
    const t = String(text).replace(/\s+/g, ' ').trim();
    return t.length > MAX_VALUE ? t.slice(0, MAX_VALUE - 1) + '…' : t;
  }

  function valueText(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'string') return short(v);
    if (typeof v === 'boolean') return v ? 'Yes' : 'No';
    if (typeof v === 'number') return String(v);
    if (Array.isArray(v)) {
      if (v.every((x) => typeof x !== 'object' || x === null)) return short(v.join(', '));
      return v.length + (v.length === 1 ? ' item' : ' items');
    }
    const keys = Object.keys(v);
    return keys.length + (keys.length === 1 ? ' field' : ' fields');
  }

  // [{name, value}] for the arguments a person can read at a glance.
  function argList(args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return [];
    const out = [];
    for (const key of Object.keys(args)) {
      const value = valueText(args[key]);
      if (value === '') continue;
      out.push({ name: words(key), value: value });
      if (out.length === MAX_ARGS) break;
    }
    return out;
  }

  window.VelmoraToolLabels = { toolLabel: toolLabel, argList: argList };
})();
