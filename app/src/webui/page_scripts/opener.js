// The opener interface, __ZELTO__.opener: URLs and files handed to the desktop. Thin over
// the shell's keys; the page capability grants none of them (the page opens links through
// the program's own command), so these calls are refused there.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'opener')) return;
  const call = (command, args) => z.invoke('plugin:opener|' + command, args);
  z.__attach('opener', {
    openUrl: (url, openWith) => call('open_url', { url: String(url), with: openWith }),
    openPath: (path, openWith) => call('open_path', { path: String(path), with: openWith }),
    revealItemInDir: (path) => call('reveal_item_in_dir', { path: String(path) }),
  });
})();
