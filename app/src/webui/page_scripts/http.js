// The HTTP interface, __ZELTO__.http: fetch(input, init) with the browser's fetch
// signature, sent by the shell's HTTP plug-in rather than the web view, and answering a
// browser Response. The plug-in checks the URL against the page's scope before anything
// is sent (a refusal rejects with its text: "url not allowed on the configured scope:
// <url>" or "scheme <scheme> not supported"), and never follows a redirect: a 3xx answer
// is the Response. The request body travels as text.
//
// The plug-in's steps: "plugin:http|fetch" keeps the request and answers {rid};
// "plugin:http|fetch_send" {rid} answers {status, statusText, url, headers, rid};
// "plugin:http|fetch_read_body" {rid} answers the body in base64. An abort signal
// cancels the request ("plugin:http|fetch_cancel") and rejects with its reason, or an
// AbortError.
(() => {
  const z = window.__ZELTO__;
  if (!z || typeof z.__attach !== 'function' || Object.prototype.hasOwnProperty.call(z, 'http')) return;
  const invoke = z.invoke;
  const NULL_BODY_STATUS = [101, 103, 204, 205, 304];
  const abortError = (signal) =>
    signal && signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
  const bytesOf = (base64) => {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };

  async function fetch(input, init) {
    const signal = init && init.signal ? init.signal : input instanceof Request ? input.signal : null;
    if (signal && signal.aborted) throw abortError(signal);
    // The browser's own reading of the arguments: method, headers, URL and body.
    const request = new Request(input, init);
    let body = null;
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      const text = await request.text();
      if (text.length > 0 || (init && init.body !== undefined && init.body !== null)) body = text;
    }
    const headers = [];
    request.headers.forEach((value, name) => { headers.push([name, value]); });
    const { rid } = await invoke('plugin:http|fetch', { method: request.method, url: request.url, headers, body });
    const onAbort = () => { invoke('plugin:http|fetch_cancel', { rid }).catch(() => {}); };
    if (signal) {
      if (signal.aborted) {
        onAbort();
        throw abortError(signal);
      }
      signal.addEventListener('abort', onAbort, { once: true });
    }
    try {
      const head = await invoke('plugin:http|fetch_send', { rid });
      if (signal && signal.aborted) throw abortError(signal);
      let bytes = null;
      if (NULL_BODY_STATUS.includes(head.status)) {
        await invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
      } else {
        bytes = bytesOf(await invoke('plugin:http|fetch_read_body', { rid }));
      }
      if (signal && signal.aborted) throw abortError(signal);
      const response = new Response(bytes, { status: head.status, statusText: head.statusText, headers: head.headers });
      Object.defineProperty(response, 'url', { value: head.url });
      return response;
    } catch (e) {
      if (signal && signal.aborted) throw abortError(signal);
      throw e;
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
    }
  }

  z.__attach('http', { fetch });
})();
