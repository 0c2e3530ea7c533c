// The shell's core page interface, window.__ZELTO__, added to every page before its own
// code runs. invoke(cmd, args) answers a promise of the program's JSON answer (a
// rejection carries the error value: a string or a record); listen(event, callback)
// calls callback({event, payload}) and answers its unlisten function; a Channel given in
// the arguments is written {"__zeltoChannel": id} and receives the program's messages.
// Invocations travel as one JSON text, so the program reads exactly what JSON.stringify
// wrote, and answers come back as JSON text too. The shell delivers events with
// __emit(event, payload) and channel messages with __channel(id, message).
//
// The other members are thin: each call invokes one shell key "plugin:<group>|<command>";
// whether it is allowed is the page capability's decision, never this script's. The
// global page scripts that follow attach the plug-in members (deepLink, http, log,
// notification, opener, updater) through __attach, each once and read-only; when all six
// are there the object is frozen. Every member of the object is read-only from the start.
(() => {
  if (window.__ZELTO__) return;
  const handler = window.webkit.messageHandlers.zelto;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  let mockedInvoke = null;
  const errorValue = (e) => {
    const text = e && typeof e.message === 'string' ? e.message : String(e);
    try { return JSON.parse(text); } catch (_) { return text; }
  };
  const deepFreeze = (value) => {
    if (value && (typeof value === 'object' || typeof value === 'function') && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.getOwnPropertyNames(value)) {
        const inner = Object.getOwnPropertyDescriptor(value, key);
        if (inner && 'value' in inner) deepFreeze(inner.value);
      }
    }
    return value;
  };
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return { __zeltoChannel: this.id }; }
    close() { channels.delete(this.id); }
  }
  const invoke = (cmd, args) => {
    if (mockedInvoke) {
      try {
        return Promise.resolve(mockedInvoke(String(cmd), args === undefined ? {} : args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(text).then((reply) => JSON.parse(reply), (e) => { throw errorValue(e); });
  };
  const listen = (event, callback) => {
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(callback);
    return () => { set.delete(callback); };
  };
  const key = (group, command) => 'plugin:' + group + '|' + command;
  const call = (group, command) => (args) => invoke(key(group, command), args);
  // A group's member object: its method name -> the command it invokes with the args given.
  const group = (name, methods) => {
    const member = {};
    for (const method of Object.keys(methods)) member[method] = call(name, methods[method]);
    return member;
  };

  // Screen units: sizes and positions in logical (scaled) or physical pixels.
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scaleFactor) { return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scaleFactor) { return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scaleFactor) { return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scaleFactor) { return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor); }
  }

  const app = group('app', {
    getVersion: 'version',
    getName: 'name',
    getIdentifier: 'identifier',
    getBundleType: 'bundle_type',
    getShellVersion: 'shell_version',
    supportsMultipleWindows: 'supports_multiple_windows',
    registerListener: 'register_listener',
    removeListener: 'remove_listener',
  });
  // Events reach the page through __emit, whoever listens; listen registers here and
  // answers its unlisten function (as a promise, like every other call).
  const event = {
    listen: (name, callback) => Promise.resolve(listen(name, callback)),
    once: (name, callback) => {
      const unlisten = listen(name, (e) => { unlisten(); callback(e); });
      return Promise.resolve(unlisten);
    },
    emit: (name, payload) => invoke(key('event', 'emit'), { event: name, payload }),
    emitTo: (target, name, payload) => invoke(key('event', 'emit_to'), { target, event: name, payload }),
  };
  const image = group('image', {
    fromBytes: 'from_bytes', fromPath: 'from_path', fromRgba: 'new', rgba: 'rgba', size: 'size',
  });
  const menu = group('menu', {
    create: 'new', append: 'append', prepend: 'prepend', insert: 'insert', remove: 'remove', removeAt: 'remove_at',
    items: 'items', get: 'get', popup: 'popup', createDefault: 'create_default', setAsAppMenu: 'set_as_app_menu',
    setAsWindowMenu: 'set_as_window_menu', text: 'text', setText: 'set_text', isEnabled: 'is_enabled',
    setEnabled: 'set_enabled', setAccelerator: 'set_accelerator', setAsWindowsMenu: 'set_as_windows_menu',
    setAsHelpMenu: 'set_as_help_menu', isChecked: 'is_checked', setChecked: 'set_checked', setIcon: 'set_icon',
  });
  const path = group('path', {
    resolveDirectory: 'resolve_directory', resolve: 'resolve', normalize: 'normalize', join: 'join',
    dirname: 'dirname', extname: 'extname', basename: 'basename', isAbsolute: 'is_absolute',
  });
  const resources = group('resources', { close: 'close' });
  const tray = group('tray', {
    create: 'new', getById: 'get_by_id', removeById: 'remove_by_id', setIcon: 'set_icon', setMenu: 'set_menu',
    setTooltip: 'set_tooltip', setTitle: 'set_title', setVisible: 'set_visible', setTempDirPath: 'set_temp_dir_path',
    setIconAsTemplate: 'set_icon_as_template', setIconWithAsTemplate: 'set_icon_with_as_template',
    setShowMenuOnLeftClick: 'set_show_menu_on_left_click',
  });
  const webview = group('webview', {
    getAll: 'get_all_webviews', position: 'webview_position', size: 'webview_size',
    toggleDevtools: 'internal_toggle_devtools',
  });
  const windowMember = group('window', {
    getAll: 'get_all_windows', scaleFactor: 'scale_factor', innerPosition: 'inner_position',
    outerPosition: 'outer_position', innerSize: 'inner_size', outerSize: 'outer_size', isFullscreen: 'is_fullscreen',
    isMinimized: 'is_minimized', isMaximized: 'is_maximized', isFocused: 'is_focused', isDecorated: 'is_decorated',
    isResizable: 'is_resizable', isMaximizable: 'is_maximizable', isMinimizable: 'is_minimizable',
    isClosable: 'is_closable', isVisible: 'is_visible', isEnabled: 'is_enabled', isAlwaysOnTop: 'is_always_on_top',
    title: 'title', theme: 'theme', currentMonitor: 'current_monitor', primaryMonitor: 'primary_monitor',
    monitorFromPoint: 'monitor_from_point', availableMonitors: 'available_monitors',
    cursorPosition: 'cursor_position', activityName: 'activity_name', sceneIdentifier: 'scene_identifier',
    toggleMaximize: 'internal_toggle_maximize', startDragging: 'start_dragging',
  });
  const errorReport = group('error-report', { envelope: 'envelope' });
  const dpi = { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };
  // Test mocks: a page under test may answer its own invocations; nothing then reaches
  // the program.
  const mocks = {
    mockInvoke(answer) { mockedInvoke = typeof answer === 'function' ? answer : null; },
    clearMocks() { mockedInvoke = null; },
  };

  const api = {};
  const define = (name, value) => {
    Object.defineProperty(api, name, { value: deepFreeze(value), enumerable: true, writable: false, configurable: false });
  };
  define('invoke', invoke);
  define('listen', listen);
  define('Channel', Channel);
  define('core', { invoke, Channel });
  define('app', app);
  define('event', event);
  define('image', image);
  define('menu', menu);
  define('path', path);
  define('resources', resources);
  define('tray', tray);
  define('webview', webview);
  define('window', windowMember);
  define('errorReport', errorReport);
  define('dpi', dpi);
  define('mocks', mocks);
  define('__emit', (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) {
      try { callback({ event: name, payload }); } catch (e) { console.error(e); }
    }
  });
  define('__channel', (id, message) => {
    const channel = channels.get(id);
    if (!channel) return;
    try { channel.onmessage(message); } catch (e) { console.error(e); }
  });
  const pluginMembers = ['deepLink', 'http', 'log', 'notification', 'opener', 'updater'];
  define('__attach', (name, member) => {
    if (!pluginMembers.includes(name) || Object.prototype.hasOwnProperty.call(api, name)) {
      throw new TypeError('__ZELTO__.' + String(name) + ' cannot be attached');
    }
    define(name, member);
    if (pluginMembers.every((n) => Object.prototype.hasOwnProperty.call(api, n))) Object.freeze(api);
  });
  Object.defineProperty(window, '__ZELTO__', { value: api, writable: false, configurable: false });
})();
