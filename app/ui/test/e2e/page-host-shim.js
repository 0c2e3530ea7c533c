// The shell's side of the page's bridge for a page served by zelto_page_host, given to
// chromium as an init script before the shell's global page scripts (their texts
// unchanged, app/src/webui/page_scripts/). It stands in for what the web view gives the
// core script (script 1) and for what the shell does with it:
//   window.webkit.messageHandlers.zelto.postMessage(text): the invocation's JSON text
//     goes as POST /__zelto/invoke; the promise resolves with the answer's JSON text, or
//     rejects with an error whose message is the error value's JSON text (the shell's
//     reply of one invocation);
//   the Server-Sent Events stream GET /__zelto/events: each {event, payload} becomes
//     __ZELTO__.__emit(event, payload) and each {channel, message} becomes
//     __ZELTO__.__channel(channel, message) (the shell's scripts into the page).
// So the page runs over the real core script, whose window.__ZELTO__ talks to the
// host's loopback endpoint instead of WebKit's message handler.
(() => {
  if (window.__ZELTO__ || location.protocol !== 'http:') return;

  const postMessage = (text) =>
    fetch('/__zelto/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text })
      .then((response) => response.json())
      .then((answer) => {
        if (answer.ok) return JSON.stringify(answer.value);
        throw new Error(JSON.stringify(answer.error));
      });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ zelto: Object.freeze({ postMessage }) }) }),
    writable: false,
    configurable: false,
  });

  // Events sent before the stream is open are lost, as they are for a page of the shell
  // whose script has not run yet: a test awaits `streamOpen` before it makes any.
  let opened;
  const streamOpen = new Promise((resolve) => {
    opened = resolve;
  });
  const stream = new EventSource('/__zelto/events');
  stream.onopen = () => opened();
  stream.onmessage = (message) => {
    const zelto = window.__ZELTO__;
    if (!zelto) return;
    let record;
    try {
      record = JSON.parse(message.data);
    } catch {
      console.error('page host: an event that is no JSON:', message.data);
      return;
    }
    if (typeof record.channel === 'number') zelto.__channel(record.channel, record.message);
    else zelto.__emit(record.event, record.payload);
  };
  Object.defineProperty(window, '__ZELTO_PAGE_HOST__', { value: Object.freeze({ streamOpen }) });
})();
