// Quib's plugin runtime: started by the core under Node.js, it connects back to the core's local
// WebSocket (HOST, PORT and the per-run token QUIB_PLUGIN_RUNTIME_TOKEN from the environment),
// runs every plugin the core boots in a worker thread of its own (lib/plugin_worker.cjs), hands
// each request of the core to its plugin's worker and carries the plugins' own requests to the
// core and the answers back. It exits when the connection to the core ends; the core starts a
// new runtime when it did not ask for the end.
//
// One plugin's fault stays its own. Its uncaught errors are logged with its name and fail the
// call they happened in. A worker that ends (`process.exit`, its heap limit) or stops answering
// while a call to it is past the core's time-out for that call (a hook in an endless loop) is
// stopped and started again, with its calls answered by an error; a plugin that fails this way
// more than a few times a minute stays stopped until the core boots it again. Messages past
// the connection's limit fail their own call, on both sides.
'use strict';

const crypto = require('node:crypto');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { WebSocketClient, MAX_MESSAGE_BYTES, randomBytes, tooLargeText } = require('./lib/ws_client.cjs');
const { errorText } = require('./lib/plugin_host.cjs');

const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const WORKER_SCRIPT = path.join(__dirname, 'lib', 'plugin_worker.cjs');
// Each plugin's heap. A 64 MiB import reaches an importer as base64 and text, and is parsed.
const WORKER_HEAP_MB = 1024;
// How long the core waits for the answer to each kind of request (the k...Timeout constants of
// libs/quib-plugins manager.hpp; an action is not waited for, but may take as long as a scheme's
// action). Past it, a worker that does not answer a ping within PING_GRACE_MS is stuck.
const CALL_TIME_MS = {
  import_request: 60_000,
  call_http_authentication_request: 300_000,
  call_http_authentication_action_request: 300_000,
  call_template_function_request: 300_000,
  call_http_request_action_request: 300_000,
  call_websocket_request_action_request: 300_000,
  call_workspace_action_request: 300_000,
  call_folder_action_request: 300_000,
  call_grpc_request_action_request: 300_000,
};
const DEFAULT_CALL_TIME_MS = 5_000;
const PING_GRACE_MS = 2_000;
// A plugin's dispose() gets this long, within the core's 5 s for a terminate_request.
const DISPOSE_TIME_MS = 4_000;
// A plugin whose worker ends more than this often within the window stays stopped.
const RESTART_LIMIT = 3;
const RESTART_WINDOW_MS = 60_000;

// The runtime's event ids: ten letters or digits, each equally likely (a byte past the last whole
// round of the alphabet is drawn again rather than folded onto its first symbols). The core's
// ids are model ids, of their own alphabet; neither side reads the other's.
const ID_LENGTH = 10;
const ID_BYTE_LIMIT = 256 - (256 % ID_ALPHABET.length);
function alphanumericId() {
  let id = '';
  while (id.length < ID_LENGTH) {
    for (const byte of randomBytes(ID_LENGTH)) {
      if (byte < ID_BYTE_LIMIT && id.length < ID_LENGTH) id += ID_ALPHABET[byte % ID_ALPHABET.length];
    }
  }
  return id;
}

// An import file's base64: text, or the bytes of it cut out of the frame (readEvent).
function isBase64(value) {
  return typeof value === 'string' || Buffer.isBuffer(value);
}

function baseName(dir) {
  const parts = String(dir).split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(dir);
}

function seconds(ms) {
  return `${ms / 1000}s`;
}

const BASE64_KEY = Buffer.from('"base64":"');

// An event from the core's message bytes. An import's file is nearly all of its frame, and the
// core sends it in the frame of every plugin: its base64 is cut out of the bytes and kept as
// bytes, so that each frame is not read into a string and then into another. A quotation mark
// cannot stand unescaped inside a JSON string, so the key found is a key; should the event read
// without it not be an import of a file, it is read whole.
function readEvent(bytes) {
  const at = bytes.indexOf(BASE64_KEY);
  const start = at + BASE64_KEY.length;
  const end = at < 0 ? -1 : bytes.indexOf(0x22, start);
  if (end < 0) return JSON.parse(bytes.toString('utf8'));
  const event = JSON.parse(bytes.toString('utf8', 0, start) + bytes.toString('utf8', end));
  const payload = event && event.payload;
  const source = payload && payload.source;
  if (!payload || payload.type !== 'import_request' || !source || source.type !== 'file' || source.base64 !== '') {
    return JSON.parse(bytes.toString('utf8'));
  }
  source.base64 = bytes.subarray(start, end);
  return event;
}

// One event as the core reads it, around a payload that is JSON text already; the payload comes
// last, so it is never copied into a second structure.
function frame({ id, pluginRefId, pluginName, replyId, context }, payloadJson) {
  const text = (value) => JSON.stringify(value);
  return (
    `{"id":${text(id)},"pluginRefId":${text(pluginRefId)},"pluginName":${text(pluginName)},` +
    `"replyId":${replyId == null ? 'null' : text(replyId)},"context":${text(context)},"payload":${payloadJson}}`
  );
}

// The names and aliases a summary offers (none for a plugin without template functions).
function functionNames(summary) {
  const names = new Set();
  for (const fn of (summary && summary.functions) || []) {
    names.add(fn.name);
    for (const alias of fn.aliases || []) names.add(alias);
  }
  return names;
}

// One plugin the core booted, and the worker that runs it (a new one after each failure).
class PluginSlot {
  constructor(runtime, bootEvent) {
    this.runtime = runtime;
    this.refId = bootEvent.pluginRefId;
    this.name = bootEvent.pluginName;
    this.bootEvent = bootEvent;
    this.calls = new Map(); // id of a request of the core -> { event, timer }
    this.offered = new Set(); // the functions its summary named once init() was done (or a reload)
    this.failures = []; // when its workers ended by themselves or were stopped as stuck
    this.stopped = null; // why it no longer runs
    this.worker = null;
    this.generation = 0;
    this.pinging = null;
    this.disposing = null;
  }

  // Starts a worker and boots the plugin in it. The boot event is the core's request, answered
  // when it is done, or none for a worker started again (which boots on its own).
  start(bootEvent) {
    const worker = this.runtime.takeWorker();
    const generation = ++this.generation;
    this.worker = worker;
    let lastError = null;
    worker.on('message', (message) => {
      if (generation === this.generation) this.onMessage(message);
    });
    worker.on('error', (error) => {
      lastError = error;
    });
    worker.on('exit', (code) => {
      if (generation !== this.generation) return;
      this.worker = null;
      this.failed(lastError ? `stopped (${errorText(lastError)})` : `exited (exit code ${code})`);
    });
    if (bootEvent) this.track(bootEvent);
    worker.postMessage({ op: 'call', event: { ...this.bootEvent, id: bootEvent ? bootEvent.id : null } });
  }

  // A request of the core to this plugin.
  call(event) {
    const type = event.payload.type;
    if (this.stopped) {
      // No worker is left to ask. A template call is answered with the reason only for a function
      // the plugin offered while it ran: an error for any other would be taken for the answer of
      // the plugin that has the function.
      if (type === 'call_template_function_request' && !this.offered.has(event.payload.name)) {
        this.runtime.reply(event, { type: 'empty_response' });
        return;
      }
      this.runtime.reply(event, { type: 'error_response', error: this.stopped });
      return;
    }
    // Every request reaches the worker, so what a plugin answers (its template functions, importer
    // and filter included, which it may change at any time) is always its own answer of the moment.
    this.track(event);
    this.worker.postMessage({ op: 'call', event });
  }

  track(event) {
    const limit = CALL_TIME_MS[event.payload.type] || DEFAULT_CALL_TIME_MS;
    const timer = setTimeout(() => this.overdue(event, limit), limit);
    this.calls.set(event.id, { event, timer });
  }

  // The answer to a call, and no other for it.
  answer(callId, payloadJson) {
    const call = this.calls.get(callId);
    if (!call) return null;
    clearTimeout(call.timer);
    this.calls.delete(callId);
    this.runtime.replyJson(call.event, payloadJson, this.name);
    return call.event;
  }

  fail(callId, text) {
    if (this.calls.has(callId)) this.answer(callId, JSON.stringify({ type: 'error_response', error: text }));
  }

  onMessage(message) {
    switch (message.op) {
      case 'reply': {
        if (message.callId == null) {
          // The boot of a worker started again.
          if (message.bootFailed) this.giveUp(`Plugin ${this.name} failed to start again: ${JSON.parse(message.json).error}`);
          else console.log(`Started plugin ${this.name} again`);
          return;
        }
        const event = this.answer(message.callId, message.json);
        if (!event || event.payload.type !== 'boot_request') return;
        if (message.bootFailed) {
          this.runtime.forget(this);
          this.halt();
        } else {
          console.log(`Booted plugin ${this.name} from ${event.payload.dir}`);
        }
        return;
      }
      case 'request':
        this.runtime.request(this, message);
        return;
      case 'notice':
        this.runtime.notice(this, message.json);
        return;
      case 'loaded':
        this.name = message.name;
        if (message.summary !== undefined) this.offered = functionNames(message.summary);
        return;
      case 'fault':
        console.error(`Plugin ${this.name} ${message.text}`);
        if (message.callId != null) this.fail(message.callId, `Plugin ${this.name} ${message.text}`);
        return;
      case 'pong':
        if (this.pinging) this.pinging.answered();
        return;
      case 'disposed':
        if (this.disposing) this.disposing();
        return;
      default:
        return;
    }
  }

  // A call past its time: a worker that still answers is only waiting (for the network, a
  // person); one that does not is stuck in its code, and is started again.
  async overdue(event, limit) {
    if (!this.calls.has(event.id) || !this.worker) return;
    if (await this.ping()) return;
    if (!this.calls.has(event.id)) return;
    this.failed(`did not answer ${event.payload.type} within ${seconds(limit)} and is stuck`);
  }

  // Whether the worker answers a ping within PING_GRACE_MS.
  ping() {
    if (!this.pinging) {
      let answered;
      const pong = new Promise((resolve) => {
        answered = () => resolve(true);
        setTimeout(() => resolve(false), PING_GRACE_MS);
      });
      this.pinging = { answered, result: pong.finally(() => (this.pinging = null)) };
      this.worker.postMessage({ op: 'ping' });
    }
    return this.pinging.result;
  }

  // The worker ended, or is stuck: its calls fail, and it is started again unless this has
  // happened too often.
  failed(reason) {
    const now = Date.now();
    this.failures = this.failures.filter((at) => now - at < RESTART_WINDOW_MS);
    this.failures.push(now);
    this.halt(`Plugin ${this.name} ${reason}`);
    if (this.failures.length > RESTART_LIMIT) {
      this.giveUp(
        `Plugin ${this.name} was stopped: it failed ${this.failures.length} times within ` +
          `${seconds(RESTART_WINDOW_MS)} (last: ${reason})`,
      );
      return;
    }
    console.error(`Plugin ${this.name} ${reason}; starting it again`);
    this.start(null);
  }

  giveUp(why) {
    this.stopped = why;
    console.error(why);
    this.halt(why);
  }

  // Ends the worker; its calls are answered with `why` and its requests to the core forgotten.
  halt(why = `Plugin ${this.name} was stopped`) {
    this.generation++;
    if (this.worker) this.worker.terminate();
    this.worker = null;
    for (const id of [...this.calls.keys()]) this.fail(id, why);
    this.runtime.dropRequests(this);
    if (this.pinging) this.pinging.answered();
    if (this.disposing) this.disposing();
  }

  // The plugin's dispose(), then the end of its worker: whether dispose() finished in time.
  async dispose() {
    let finished = true;
    if (this.worker) {
      finished = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), DISPOSE_TIME_MS);
        this.disposing = () => {
          clearTimeout(timer);
          resolve(true);
        };
        this.worker.postMessage({ op: 'dispose' });
      });
      this.disposing = null;
    }
    this.halt();
    return finished;
  }
}

class Runtime {
  constructor(socket) {
    this.socket = socket;
    this.slots = new Map(); // pluginRefId -> PluginSlot
    this.pending = new Map(); // id of a plugin's request to the core -> { slot, generation, token }
    this.spare = null; // a worker started ahead, so a boot need not wait for one
    this.importBytes = new Map(); // SHA-256 of an import's base64 -> WeakRef of its shared bytes
  }

  // An import request whose file reaches the workers as bytes they all share: the core sends the
  // same file in each importer's frame, and each worker (and each waiting call) would otherwise
  // hold a copy of its base64. The bytes are decoded once per file and live while a call holds them.
  // Every importer is asked at once; the core takes the first import that comes back.
  withSharedImport(event) {
    const source = event.payload.source;
    if (!source || source.type !== 'file' || !isBase64(source.base64)) return event;
    const { base64, ...rest } = source;
    return { ...event, payload: { ...event.payload, source: { ...rest, bytes: this.sharedImportBytes(base64) } } };
  }

  sharedImportBytes(base64) {
    const key = crypto.createHash('sha256').update(base64).digest('hex');
    const known = this.importBytes.get(key)?.deref();
    if (known) return known;
    for (const [other, ref] of this.importBytes) if (!ref.deref()) this.importBytes.delete(other);
    const text = typeof base64 === 'string' ? base64 : base64.toString('latin1');
    const shared = new SharedArrayBuffer(Buffer.byteLength(text, 'base64'));
    const written = Buffer.from(shared).write(text, 'base64');
    const bytes = written === shared.byteLength ? shared : shared.slice(0, written);
    this.importBytes.set(key, new WeakRef(bytes));
    return bytes;
  }

  takeWorker() {
    const worker = this.spare || this.newWorker();
    this.spare = this.newWorker();
    return worker;
  }

  newWorker() {
    const worker = new Worker(WORKER_SCRIPT, { resourceLimits: { maxOldGenerationSizeMb: WORKER_HEAP_MB } });
    // An idle spare must not keep the runtime alive, nor log an error of its own.
    worker.unref();
    worker.on('error', () => {});
    return worker;
  }

  // Sends one frame; false, with nothing sent, when it is past the connection's limit.
  sendText(text) {
    const bytes = Buffer.byteLength(text, 'utf8');
    if (bytes > MAX_MESSAGE_BYTES) return tooLargeText(bytes);
    this.socket.send(text);
    return null;
  }

  reply(request, payload) {
    this.replyJson(request, JSON.stringify(payload), request.pluginName);
  }

  // The answer to a request of the core; one past the limit is answered by an error instead.
  replyJson(request, payloadJson, name) {
    const envelope = {
      id: alphanumericId(),
      pluginRefId: request.pluginRefId,
      pluginName: request.pluginName,
      replyId: request.id,
      context: request.context,
    };
    const refused = this.sendText(frame(envelope, payloadJson));
    if (refused) {
      const error = `Plugin ${name} could not answer ${request.payload.type}: ${refused}`;
      console.error(error);
      this.sendText(frame(envelope, JSON.stringify({ type: 'error_response', error })));
    }
  }

  // A plugin's request to the core; one past the limit fails at once.
  request(slot, message) {
    let id = alphanumericId();
    // A taken id would leave the earlier request without its answer.
    while (this.pending.has(id)) id = alphanumericId();
    const event = { id, pluginRefId: slot.refId, pluginName: baseName(slot.bootEvent.payload.dir), replyId: null, context: message.context };
    const refused = this.sendText(frame(event, message.json));
    if (refused) {
      slot.worker.postMessage({ op: 'answer', token: message.token, error: `The request ${message.type} failed: ${refused}` });
      return;
    }
    this.pending.set(id, { slot, generation: slot.generation, token: message.token });
  }

  notice(slot, payloadJson) {
    const event = {
      id: alphanumericId(),
      pluginRefId: slot.refId,
      pluginName: baseName(slot.bootEvent.payload.dir),
      replyId: null,
      context: slot.bootEvent.context,
    };
    const refused = this.sendText(frame(event, payloadJson));
    if (refused) console.error(`Plugin ${slot.name}: ${refused}`);
  }

  dropRequests(slot) {
    for (const [id, asked] of this.pending) if (asked.slot === slot) this.pending.delete(id);
  }

  forget(slot) {
    if (this.slots.get(slot.refId) === slot) this.slots.delete(slot.refId);
  }

  handle(event) {
    if (event.replyId) {
      const asked = this.pending.get(event.replyId);
      if (!asked) return;
      this.pending.delete(event.replyId);
      const { slot, generation, token } = asked;
      if (slot.generation === generation && slot.worker) slot.worker.postMessage({ op: 'answer', token, payload: event.payload });
      return;
    }
    const payload = event.payload || {};
    switch (payload.type) {
      case 'boot_request':
        this.boot(event);
        return;
      case 'terminate_request':
        this.terminate(event);
        return;
      default:
        break;
    }
    const slot = this.slots.get(event.pluginRefId);
    // A plugin that did not boot, or is gone, has nothing to say; an error here would be taken
    // for the answer of the plugin that really has the function or scheme.
    if (!slot) {
      this.reply(event, { type: 'empty_response' });
      return;
    }
    slot.call(payload.type === 'import_request' ? this.withSharedImport(event) : event);
  }

  boot(event) {
    const replaced = this.slots.get(event.pluginRefId);
    if (replaced) replaced.halt();
    const slot = new PluginSlot(this, event);
    this.slots.set(event.pluginRefId, slot);
    slot.start(event);
  }

  // Stops one plugin, never the runtime. A dispose() that does not finish in time fails the
  // request, but the plugin is stopped all the same.
  async terminate(event) {
    const slot = this.slots.get(event.pluginRefId);
    if (!slot) {
      this.reply(event, { type: 'terminate_response' });
      return;
    }
    this.slots.delete(event.pluginRefId);
    const finished = await slot.dispose();
    console.log(`Terminated plugin ${slot.name}`);
    if (finished) {
      this.reply(event, { type: 'terminate_response' });
      return;
    }
    const error = `Plugin ${slot.name} did not finish dispose() within ${seconds(DISPOSE_TIME_MS)}`;
    console.error(error);
    this.reply(event, { type: 'error_response', error });
  }
}

function main() {
  const host = process.env.HOST || '127.0.0.1';
  const port = Number(process.env.PORT);
  const token = process.env.QUIB_PLUGIN_RUNTIME_TOKEN || '';
  // The plugins' workers (and whatever they start) get the environment without it.
  delete process.env.QUIB_PLUGIN_RUNTIME_TOKEN;
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error(`Plugin runtime: PORT is not a port number: ${process.env.PORT}`);
    process.exit(2);
  }
  const socket = new WebSocketClient(host, port, `/?token=${encodeURIComponent(token)}`);
  const runtime = new Runtime(socket);
  socket.on('open', () => console.log(`Plugin runtime on Node.js ${process.version} connected to ${host}:${port}`));
  socket.on('message', (bytes) => {
    let event;
    try {
      event = readEvent(bytes);
    } catch (error) {
      console.error(`Plugin runtime received a frame that is not JSON (${bytes.length} bytes)`);
      return;
    }
    try {
      runtime.handle(event);
    } catch (error) {
      console.error(`Plugin runtime: ${errorText(error)}`);
    }
  });
  socket.on('error', (error) => console.error(`Plugin runtime connection failed: ${errorText(error)}`));
  socket.on('close', (code) => {
    console.log(`Plugin runtime disconnected (${code}); exiting`);
    process.exit(code === 1000 || code === 1005 ? 0 : 1);
  });
  socket.connect();
}

if (require.main === module) main();

module.exports = { Runtime, main, alphanumericId, baseName, frame, readEvent };
