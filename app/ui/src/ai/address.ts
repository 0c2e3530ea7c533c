// Address rules for a user's own model server: what counts as this computer or the
// local network (no key is asked or sent there), and what address problem to show.

export function parseAddress(text: string): URL | null {
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

function hostOf(address: URL): string {
  return address.hostname.replace(/^\[|\]$/g, "").toLowerCase();
}

export function isThisComputer(address: URL): boolean {
  const host = hostOf(address);
  return host === "localhost" || host === "127.0.0.1" || host === "::1";
}

function dottedIpv4(host: string): number[] | null {
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((part) => /^\d{1,3}$/.test(part))) return null;
  const numbers = parts.map(Number);
  return numbers.every((n) => n <= 255) ? numbers : null;
}

export function isLoopbackAddress(address: URL): boolean {
  const host = hostOf(address);
  if (host === "localhost" || host === "::1" || host === "::") return true;
  const ip = dottedIpv4(host);
  return ip !== null && (ip[0] === 127 || ip[0] === 0);
}

function localIpv4(a: number, b: number): boolean {
  return a === 0 || a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 100 && b >= 64 && b <= 127) || (a === 169 && b === 254);
}

/** The local host test, on a host with brackets removed and lower-cased. */
export function isLocalHost(host: string): boolean {
  const ip = dottedIpv4(host);
  if (ip !== null) return localIpv4(ip[0] as number, ip[1] as number);
  if (host.includes(":")) {
    if (host === "::1" || host === "::") return true;
    const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
    if (mapped !== null) {
      const high = parseInt(mapped[1] as string, 16);
      return localIpv4(high >> 8, high & 0xff);
    }
    const firstGroup = host.startsWith("::") ? 0 : parseInt(host.split(":")[0] as string, 16);
    return (firstGroup & 0xfe00) === 0xfc00 || (firstGroup & 0xffc0) === 0xfe80;
  }
  if (host === "") return false;
  if (!host.includes(".")) return true;
  return [".local", ".lan", ".home.arpa", ".internal"].some((suffix) => host.endsWith(suffix));
}

export function isLocalNetwork(address: URL): boolean {
  if (address.protocol !== "http:" && address.protocol !== "https:") return false;
  return isThisComputer(address) || isLocalHost(hostOf(address));
}

export function addressProblem(text: string): string | null {
  const address = parseAddress(text);
  if (address === null || (address.protocol !== "http:" && address.protocol !== "https:")) {
    return "Enter the full address, for example http://localhost:11434/v1.";
  }
  if (address.username !== "" || address.password !== "") return "Enter the address without a user name or password.";
  if (isLocalNetwork(address)) return null;
  if (address.protocol === "http:") return "Use https for a server on the internet.";
  return null;
}

export function serverBase(text: string): string {
  return text.trim().replace(/\/+$/, "").replace(/\/v1$/, "");
}

export function hostLabel(text: string): string {
  return parseAddress(text)?.host ?? text;
}
