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
// The largest message either side sends (the core's kMaxRuntimeMessage is the same): a 64 MiB
// import file travels once, in base64 (89,478,488 bytes), with room for its envelope. Senders
// check before sending, so a message past it fails its own call and never this connection.
const MAX_MESSAGE_BYTES = 96 * 1024 * 1024;

// Random bytes drawn from the kernel's generator a pool at a time: every frame needs a mask and
// every event an id, and one call into the generator each costs more than the frame.
const RANDOM_POOL_BYTES = 4096;
const randomPool = Buffer.allocUnsafe(RANDOM_POOL_BYTES);
let randomOffset = RANDOM_POOL_BYTES;
function randomBytes(n) {
  if (n > RANDOM_POOL_BYTES) return crypto.randomBytes(n);
  if (randomOffset + n > RANDOM_POOL_BYTES) {
    crypto.randomFillSync(randomPool);
    randomOffset = 0;
  }
  const bytes = Buffer.from(randomPool.subarray(randomOffset, randomOffset + n));
  randomOffset += n;
  return bytes;
}

// A frame's head (with its mask) for a payload of `length` bytes.
function frameHead(opcode, length, mask) {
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
  return Buffer.concat([header, mask]);
}

function maskInPlace(bytes, mask) {
  for (let i = 0; i < bytes.length; i++) bytes[i] ^= mask[i & 3];
  return bytes;
}

function encodeFrame(opcode, payload) {
  const mask = randomBytes(4);
  return Buffer.concat([frameHead(opcode, payload.length, mask), maskInPlace(Buffer.from(payload), mask)]);
}

// What arrived and is not read yet, as the chunks the socket gave: a large message is joined
// once, when all of it is there, rather than copied again with every chunk.
class Chunks {
  constructor() {
    this.list = [];
    this.length = 0;
  }

  push(chunk) {
    this.list.push(chunk);
    this.length += chunk.length;
  }

  // At least the first `n` bytes (or all there are) in one buffer, without taking them.
  peek(n) {
    if (!this.list.length) return Buffer.alloc(0);
    let count = 1;
    let size = this.list[0].length;
    while (size < n && count < this.list.length) size += this.list[count++].length;
    if (count > 1) this.list.splice(0, count, Buffer.concat(this.list.slice(0, count), size));
    return this.list[0];
  }

  // Takes the first `n` bytes (there must be as many).
  take(n) {
    const parts = [];
    let need = n;
    while (need > 0) {
      const first = this.list[0];
      if (first.length <= need) {
        parts.push(first);
        this.list.shift();
        need -= first.length;
      } else {
        parts.push(first.subarray(0, need));
        this.list[0] = first.subarray(need);
        need = 0;
      }
    }
    this.length -= n;
    return parts.length === 1 ? parts[0] : Buffer.concat(parts, n);
  }
}

// Events: 'open', 'message' (a text message's bytes, UTF-8), 'close' (code, reason), 'error' (Error).
class WebSocketClient extends EventEmitter {
  constructor(host, port, path) {
    super();
    this.host = host;
    this.port = port;
    this.path = path;
    this.socket = null;
    this.chunks = new Chunks();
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
      this.chunks.push(chunk);
      // The answers given while this chunk's messages are handled leave in one write.
      this.socket.cork();
      try {
        if (!this.open) this.readHandshake(expected);
        if (this.open) this.readFrames();
      } catch (error) {
        this.fail(error);
      } finally {
        this.socket.uncork();
      }
    });
    this.socket.on('error', (error) => this.fail(error));
    this.socket.on('close', () => this.finish(1006, 'connection lost'));
  }

  readHandshake(expected) {
    const buffered = this.chunks.peek(this.chunks.length);
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0) {
      if (buffered.length > 16384) throw new Error('handshake answer too long');
      return;
    }
    const head = buffered.subarray(0, end).toString('latin1');
    this.chunks.take(end + 4);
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
    while (this.chunks.length >= 2) {
      const head = this.chunks.peek(Math.min(10, this.chunks.length));
      const first = head[0];
      const second = head[1];
      if (second & 0x80) throw new Error('the server sent a masked frame');
      if (first & 0x70) throw new Error('reserved bits set without an extension');
      let length = second & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (head.length < 4) return;
        length = head.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (head.length < 10) return;
        const big = head.readBigUInt64BE(2);
        if (big > BigInt(MAX_MESSAGE_BYTES)) throw new Error('frame too large');
        length = Number(big);
        offset = 10;
      }
      if (this.chunks.length < offset + length) return;
      this.chunks.take(offset);
      const payload = length ? this.chunks.take(length) : Buffer.alloc(0);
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
        this.fragmentBytes += payload.length;
        if (this.fragmentBytes > MAX_MESSAGE_BYTES) throw new Error('message too large');
        this.fragments.push(payload);
        if (!fin) return;
        const whole = this.fragments.length === 1 ? this.fragments[0] : Buffer.concat(this.fragments, this.fragmentBytes);
        this.fragments = [];
        this.fragmentBytes = 0;
        if (this.fragmentOpcode === OP_TEXT) this.emit('message', whole);
        return;
      }
      default:
        throw new Error(`unknown opcode ${opcode}`);
    }
  }

  // Sends one text message. A message past MAX_MESSAGE_BYTES is refused (an Error is thrown)
  // before anything is written: the core would end the connection on it.
  send(text) {
    if (!this.open || this.closed) return false;
    const bytes = Buffer.from(text, 'utf8');
    if (bytes.length > MAX_MESSAGE_BYTES) throw new Error(tooLargeText(bytes.length));
    // The text's bytes are masked where they are and written after the head: an importer's
    // reply is not copied twice more into one frame.
    const mask = randomBytes(4);
    this.socket.cork();
    this.socket.write(frameHead(OP_TEXT, bytes.length, mask));
    const written = this.socket.write(maskInPlace(bytes, mask));
    this.socket.uncork();
    return written;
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

// "a message of 100663297 bytes is over the 96 MiB limit of the core's connection"
function tooLargeText(bytes) {
  return `a message of ${bytes} bytes is over the ${MAX_MESSAGE_BYTES / (1024 * 1024)} MiB limit of the core's connection`;
}

module.exports = { WebSocketClient, encodeFrame, randomBytes, MAX_MESSAGE_BYTES, tooLargeText };
