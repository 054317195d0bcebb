// Quib's plugin runtime: started by the core under Node.js, it connects back to the core's local
// WebSocket (HOST, PORT and the per-run token QUIB_PLUGIN_RUNTIME_TOKEN from the environment),
// loads every plugin directory the core boots, answers the core's requests by calling the
// plugins' hooks, and carries the plugins' own requests to the core and the answers back. It
// exits when the connection to the core ends: the core starts one runtime per run and never
// reconnects.
'use strict';

const crypto = require('node:crypto');
const { WebSocketClient } = require('./lib/ws_client.cjs');
const { LoadedPlugin, errorText } = require('./lib/plugin_host.cjs');

const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

function shortId() {
  let id = '';
  for (const byte of crypto.randomBytes(5)) id += ID_ALPHABET[byte % ID_ALPHABET.length];
  return id;
}

function baseName(dir) {
  const parts = String(dir).split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(dir);
}

class Runtime {
  constructor(socket) {
    this.socket = socket;
    this.plugins = new Map(); // pluginRefId -> LoadedPlugin
    this.pending = new Map(); // id of a request to the core -> { resolve, reject }
  }

  send(event) {
    this.socket.send(JSON.stringify(event));
  }

  reply(request, payload) {
    this.send({
      id: shortId(),
      pluginRefId: request.pluginRefId,
      pluginName: request.pluginName,
      replyId: request.id,
      context: request.context,
      payload,
    });
  }

  // A request of a plugin to the core; resolves with the core's answer payload.
  request(plugin, context, payload) {
    // Five random characters collide now and then among many requests in flight (a few in a
    // hundred thousand); a taken id would leave the earlier request without its answer.
    let id = shortId();
    while (this.pending.has(id)) id = shortId();
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ id, pluginRefId: plugin.refId, pluginName: baseName(plugin.dir), replyId: null, context, payload });
    });
  }

  makeContext(plugin, context) {
    const request = async (type, body = {}) => {
      const answer = await this.request(plugin, context, { type, ...body });
      if (answer.type === 'error_response') throw new Error(answer.error);
      return answer;
    };
    return {
      request,
      toast: { show: (args) => request('show_toast_request', args) },
      clipboard: { copyText: (text) => request('copy_text_request', { text }) },
      templates: { render: (args) => request('template_render_request', args) },
      httpRequest: { send: (args) => request('send_http_request_request', args) },
      store: {
        get: (key) => request('get_key_value_request', { key }),
        set: (key, value) => request('set_key_value_request', { key, value }),
        delete: (key) => request('delete_key_value_request', { key }),
      },
    };
  }

  async handle(event) {
    if (event.replyId) {
      const waiting = this.pending.get(event.replyId);
      if (waiting) {
        this.pending.delete(event.replyId);
        waiting.resolve(event.payload);
      }
      return;
    }
    const payload = event.payload || {};
    try {
      switch (payload.type) {
        case 'boot_request':
          return await this.boot(event, payload);
        case 'terminate_request':
          return await this.terminate(event);
        default:
          break;
      }
      const plugin = this.plugins.get(event.pluginRefId);
      // A plugin that did not boot, or is gone, has nothing to say; an error here would be
      // taken for the answer of the plugin that really has the function or scheme.
      const answer = plugin ? await plugin.answer(payload, event.context) : null;
      this.reply(event, answer || { type: 'empty_response' });
    } catch (error) {
      console.error(`Plugin ${event.pluginName} failed on ${payload.type}: ${errorText(error)}`);
      this.reply(event, { type: 'error_response', error: errorText(error) });
    }
  }

  async boot(event, payload) {
    const plugin = new LoadedPlugin(event.pluginRefId, payload.dir, (p, context) => this.makeContext(p, context));
    await plugin.init(event.context);
    this.plugins.set(event.pluginRefId, plugin);
    if (payload.watch) {
      plugin.watch((reloaded, error) => {
        if (error) {
          console.error(`Failed to reload plugin ${reloaded.dir}: ${errorText(error)}`);
          return;
        }
        console.log(`Reloaded plugin ${reloaded.name}`);
        this.send({
          id: shortId(),
          pluginRefId: reloaded.refId,
          pluginName: baseName(reloaded.dir),
          replyId: null,
          context: event.context,
          payload: { type: 'reload_response', silent: false },
        });
      });
    }
    console.log(`Booted plugin ${plugin.name} from ${payload.dir}`);
    this.reply(event, { type: 'boot_response' });
  }

  async terminate(event) {
    const plugin = this.plugins.get(event.pluginRefId);
    this.plugins.delete(event.pluginRefId);
    if (plugin) {
      await plugin.dispose();
      console.log(`Terminated plugin ${plugin.name}`);
    }
    this.reply(event, { type: 'terminate_response' });
  }
}

function main() {
  const host = process.env.HOST || '127.0.0.1';
  const port = Number(process.env.PORT);
  const token = process.env.QUIB_PLUGIN_RUNTIME_TOKEN || '';
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error(`Plugin runtime: PORT is not a port number: ${process.env.PORT}`);
    process.exit(2);
  }
  const socket = new WebSocketClient(host, port, `/?token=${encodeURIComponent(token)}`);
  const runtime = new Runtime(socket);
  socket.on('open', () => console.log(`Plugin runtime connected to ${host}:${port}`));
  socket.on('message', (text) => {
    let event;
    try {
      event = JSON.parse(text);
    } catch (error) {
      console.error(`Plugin runtime received a frame that is not JSON (${text.length} characters)`);
      return;
    }
    runtime.handle(event).catch((error) => console.error(`Plugin runtime: ${errorText(error)}`));
  });
  socket.on('error', (error) => console.error(`Plugin runtime connection failed: ${errorText(error)}`));
  socket.on('close', (code) => {
    console.log(`Plugin runtime disconnected (${code}); exiting`);
    process.exit(code === 1000 || code === 1005 ? 0 : 1);
  });
  socket.connect();
}

if (require.main === module) main();

module.exports = { Runtime, main, shortId, baseName };
