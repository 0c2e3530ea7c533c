// The SDK has no Unix-socket transport, so the checks here use this one, built from the
// SDK's own line reader and writer.
import net from 'node:net';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

export class UnixSocketTransport {
  constructor(path) { this.path = path; this.lines = new ReadBuffer(); }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.path, resolve).once('error', reject);
      this.socket.on('data', (chunk) => {
        this.lines.append(chunk);
        try { for (let m; (m = this.lines.readMessage()) !== null;) this.onmessage?.(m); } catch (e) { this.onerror?.(e); }
      });
      this.socket.on('error', (e) => this.onerror?.(e));
      this.socket.on('close', () => this.onclose?.());
    });
  }
  send(message) { return new Promise((resolve) => this.socket.write(serializeMessage(message), () => resolve())); }
  setProtocolVersion(version) { this.protocolVersion = version; }
  async close() { this.socket.end(); }
}
