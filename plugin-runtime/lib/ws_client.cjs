// A small WebSocket client (RFC 6455) over a plain TCP socket: enough for the one local
// connection to the core. Node 20 has no WebSocket client of its own, and the runtime takes no
// dependencies. It speaks text and close frames, answers pings, reassembles fragmented
// messages and masks every frame it sends, as a client must. No extensions, no TLS.
'use strict';

const crypto = require('node:crypto');
const net = require('node:net');
const { EventEmitter } = require('node:events');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const OP_CONTINUATION = 0x0;
const OP_TEXT = 0x1;
const OP_BINARY = 0x2;
const OP_CLOSE = 0x8;
const OP_PING = 0x9;
const OP_PONG = 0xa;
// A message larger than this ends the connection: the core never sends one.
const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

function encodeFrame(opcode, payload) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.alloc(2);
    header[1] = 0x80 | length;
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[1] = 0x80 | 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  header[0] = 0x80 | opcode;
  const mask = crypto.randomBytes(4);
  const masked = Buffer.alloc(length);
  for (let i = 0; i < length; i++) masked[i] = payload[i] ^ mask[i & 3];
  return Buffer.concat([header, mask, masked]);
}

// Events: 'open', 'message' (text), 'close' (code, reason), 'error' (Error).
class WebSocketClient extends EventEmitter {
  constructor(host, port, path) {
    super();
    this.host = host;
    this.port = port;
    this.path = path;
    this.socket = null;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.fragmentBytes = 0;
    this.open = false;
    this.closed = false;
  }

  connect() {
    const key = crypto.randomBytes(16).toString('base64');
    const expected = crypto.createHash('sha1').update(key + GUID).digest('base64');
    this.socket = net.connect({ host: this.host, port: this.port });
    this.socket.setNoDelay(true);
    this.socket.on('connect', () => {
      this.socket.write(
        `GET ${this.path} HTTP/1.1\r\n` +
          `Host: ${this.host}:${this.port}\r\n` +
          'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    this.socket.on('data', (chunk) => {
      this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
      try {
        if (!this.open) this.readHandshake(expected);
        if (this.open) this.readFrames();
      } catch (error) {
        this.fail(error);
      }
    });
    this.socket.on('error', (error) => this.fail(error));
    this.socket.on('close', () => this.finish(1006, 'connection lost'));
  }

  readHandshake(expected) {
    const end = this.buffer.indexOf('\r\n\r\n');
    if (end < 0) {
      if (this.buffer.length > 16384) throw new Error('handshake answer too long');
      return;
    }
    const head = this.buffer.subarray(0, end).toString('latin1');
    this.buffer = this.buffer.subarray(end + 4);
    const [status, ...lines] = head.split('\r\n');
    if (!/^HTTP\/1\.1 101 /.test(status)) throw new Error(`handshake refused: ${status}`);
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    if (headers['sec-websocket-accept'] !== expected) throw new Error('handshake answer has a wrong accept key');
    this.open = true;
    this.emit('open');
  }

  readFrames() {
    while (this.buffer.length >= 2) {
      const first = this.buffer[0];
      const second = this.buffer[1];
      if (second & 0x80) throw new Error('the server sent a masked frame');
      if (first & 0x70) throw new Error('reserved bits set without an extension');
      let length = second & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        const big = this.buffer.readBigUInt64BE(2);
        if (big > BigInt(MAX_MESSAGE_BYTES)) throw new Error('frame too large');
        length = Number(big);
        offset = 10;
      }
      if (this.buffer.length < offset + length) return;
      const payload = this.buffer.subarray(offset, offset + length);
      this.buffer = this.buffer.subarray(offset + length);
      this.handleFrame(first & 0x80, first & 0x0f, payload);
      if (this.closed) return;
    }
  }

  handleFrame(fin, opcode, payload) {
    switch (opcode) {
      case OP_PING:
        this.socket.write(encodeFrame(OP_PONG, payload));
        return;
      case OP_PONG:
        return;
      case OP_CLOSE: {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        const reason = payload.length > 2 ? payload.subarray(2).toString('utf8') : '';
        if (!this.closed) this.socket.write(encodeFrame(OP_CLOSE, payload.subarray(0, 2)));
        this.socket.end();
        this.finish(code, reason);
        return;
      }
      case OP_TEXT:
      case OP_BINARY:
      case OP_CONTINUATION: {
        if (opcode !== OP_CONTINUATION) {
          if (this.fragments.length) throw new Error('new message inside a fragmented one');
          this.fragmentOpcode = opcode;
        } else if (!this.fragments.length) {
          throw new Error('continuation without a message');
        }
        this.fragments.push(Buffer.from(payload));
        this.fragmentBytes += payload.length;
        if (this.fragmentBytes > MAX_MESSAGE_BYTES) throw new Error('message too large');
        if (!fin) return;
        const whole = Buffer.concat(this.fragments);
        this.fragments = [];
        this.fragmentBytes = 0;
        if (this.fragmentOpcode === OP_TEXT) this.emit('message', whole.toString('utf8'));
        return;
      }
      default:
        throw new Error(`unknown opcode ${opcode}`);
    }
  }

  send(text) {
    if (!this.open || this.closed) return false;
    return this.socket.write(encodeFrame(OP_TEXT, Buffer.from(text, 'utf8')));
  }

  close(code = 1000) {
    if (this.closed) return;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    if (this.open) this.socket.write(encodeFrame(OP_CLOSE, payload));
    this.socket.end();
    this.finish(code, '');
  }

  fail(error) {
    if (this.closed) return;
    this.emit('error', error);
    this.socket.destroy();
    this.finish(1006, error.message);
  }

  finish(code, reason) {
    if (this.closed) return;
    this.closed = true;
    this.open = false;
    this.emit('close', code, reason);
  }
}

module.exports = { WebSocketClient, encodeFrame };
