// The logging interface, __ZELTO__.log: records for the program's log, by level. A thin
// interface over the shell's key "plugin:log|log"; the page capability does not grant it,
// so its calls are refused there.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'log')) return;
  const Level = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 };
  // Where the call came from, read off the stack: the first frame outside this script.
  const caller = () => {
    const lines = String(new Error().stack || '').split('\n').map((l) => l.trim()).filter((l) => l.length > 0);
    return lines.length > 3 ? lines[3] : undefined;
  };
  const log = (level, message, options) => {
    const o = options || {};
    const keyValues = {};
    if (o.keyValues && typeof o.keyValues === 'object') {
      for (const k of Object.keys(o.keyValues)) {
        if (o.keyValues[k] !== undefined) keyValues[k] = String(o.keyValues[k]);
      }
    }
    return z.invoke('plugin:log|log', {
      level,
      message: String(message),
      location: caller(),
      file: o.file,
      line: o.line,
      keyValues,
    });
  };
  z.__attach('log', {
    Level,
    trace: (message, options) => log(Level.Trace, message, options),
    debug: (message, options) => log(Level.Debug, message, options),
    info: (message, options) => log(Level.Info, message, options),
    warn: (message, options) => log(Level.Warn, message, options),
    error: (message, options) => log(Level.Error, message, options),
    // Log records the program sends back to the page arrive as the event "log://log".
    attachLogger: (handler) => z.event.listen('log://log', (e) => handler(e.payload)),
  });
})();
