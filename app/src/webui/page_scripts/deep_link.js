// The deep-link interface, __ZELTO__.deepLink: the links of the program's own scheme that
// opened it. A thin interface over the shell's keys; the page capability grants none of
// them, so its calls are refused there.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'deepLink')) return;
  const call = (command, args) => z.invoke('plugin:deep-link|' + command, args);
  z.__attach('deepLink', {
    getCurrent: () => call('get_current'),
    register: (protocol) => call('register', { protocol }),
    unregister: (protocol) => call('unregister', { protocol }),
    isRegistered: (protocol) => call('is_registered', { protocol }),
    // The shell emits "deep-link://new-url" with the list of URLs opened.
    onOpenUrl: (handler) => z.event.listen('deep-link://new-url', (e) => handler(e.payload)),
  });
})();
