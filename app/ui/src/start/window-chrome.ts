// The overlay window chrome of macOS: the page draws under the title bar, so the
// frames move down by the chrome inset and a strip at the top drags the window.

export function applyWindowChrome(doc: Document, shellPresent: boolean, userAgent: string): boolean {
  if (!shellPresent || !/\b(Mac OS X|Macintosh)\b/.test(userAgent)) return false;
  doc.documentElement.setAttribute("data-window-chrome", "overlay");
  if (doc.querySelector("[data-window-drag]") === null && doc.body !== null) {
    const strip = doc.createElement("div");
    strip.className = "window-drag";
    strip.setAttribute("data-zelto-drag-region", "");
    strip.setAttribute("data-window-drag", "");
    strip.setAttribute("aria-hidden", "true");
    doc.body.insertBefore(strip, doc.body.firstChild);
  }
  return true;
}
