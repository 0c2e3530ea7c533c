// The notification interface, __ZELTO__.notification. The page may ask whether notices
// are permitted ("plugin:notification|is_permission_granted", granted); showing one
// ("plugin:notification|notify") and the other calls are refused by the page capability:
// the program decides itself when a notice is shown.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'notification')) return;
  const call = (command, args) => z.invoke('plugin:notification|' + command, args);
  // A notice as the shell takes it: a title text or an options object.
  const noticeOf = (options) => (typeof options === 'string' ? { title: options } : Object.assign({}, options));
  z.__attach('notification', {
    isPermissionGranted: () => call('is_permission_granted'),
    // Answers "granted", "denied" or "default".
    requestPermission: () => call('request_permission'),
    sendNotification: (options) => call('notify', { options: noticeOf(options) }),
    cancel: (ids) => call('cancel', { notifications: ids }),
    active: () => call('get_active'),
    pending: () => call('get_pending'),
    removeActive: (notifications) => call('remove_active', { notifications }),
    // The shell emits "notification://action" when a notice's action is chosen.
    onAction: (handler) => z.event.listen('notification://action', (e) => handler(e.payload)),
  });
})();
