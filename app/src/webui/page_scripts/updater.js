// The updater interface, __ZELTO__.updater: checking for, downloading and installing an
// update through the shell. Thin over the shell's keys; the page capability grants none
// of them (the page uses the program's own updater commands), so these calls are refused
// there.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'updater')) return;
  const call = (command, args) => z.invoke('plugin:updater|' + command, args);
  // Progress arrives on a channel: {event: "Started" | "Progress" | "Finished", data}.
  const progressChannel = (onEvent) => new z.Channel(typeof onEvent === 'function' ? onEvent : () => {});
  // An available update as the shell describes it, with its actions bound to its rid.
  const updateOf = (metadata) => {
    if (!metadata) return null;
    const rid = metadata.rid;
    return Object.freeze(Object.assign({}, metadata, {
      download: (onEvent, options) => call('download', Object.assign({}, options, { rid, onEvent: progressChannel(onEvent) })),
      install: () => call('install', { rid }),
      downloadAndInstall: (onEvent, options) =>
        call('download_and_install', Object.assign({}, options, { rid, onEvent: progressChannel(onEvent) })),
      close: () => z.resources.close({ rid }),
    }));
  };
  z.__attach('updater', {
    check: (options) => call('check', Object.assign({}, options)).then(updateOf),
  });
})();
