// One plugin in a worker thread of its own, so that what the plugin does wrong stays with it:
// its uncaught errors and promises nobody awaited are reported to the runtime (with the call
// they happened in, when there is one) instead of ending the process, `process.exit` ends only
// this thread, and the runtime can stop the thread when it hangs. It speaks with the runtime's
// main thread by messages:
//
//   from the runtime: { op: 'call', event }        a request of the core to this plugin
//                     { op: 'answer', token, payload | error }  the core's answer to a request
//                     { op: 'dispose' }, { op: 'ping' }
//   to the runtime:   { op: 'reply', callId, json, bootFailed? }  the answer payload as JSON text
//                     { op: 'request', token, type, context, json }  a request to the core
//                     { op: 'notice', json }       a payload of the plugin's own (a reload)
//                     { op: 'loaded', name, summary? }, { op: 'fault', callId, text },
//                     { op: 'disposed' }, { op: 'pong' }
//
// The first call is the boot; calls that come while it runs wait for it.
'use strict';

const { parentPort } = require('node:worker_threads');
const { AsyncLocalStorage } = require('node:async_hooks');
const { LoadedPlugin, errorText } = require('./plugin_host.cjs');

// The id of the core's request a hook runs for, through everything the hook starts.
const currentCall = new AsyncLocalStorage();
const waiting = new Map(); // token -> { resolve, reject } of a request to the core
let nextToken = 0;
let loaded = null;
let pluginName = '';
let booted = null; // the boot, once it started

function post(message) {
  parentPort.postMessage(message);
}

function reply(callId, payload, extra = {}) {
  let json;
  try {
    json = JSON.stringify(payload);
  } catch (error) {
    json = JSON.stringify({ type: 'error_response', error: `Plugin ${pluginName} answered with a value that is not JSON: ${errorText(error)}` });
  }
  post({ op: 'reply', callId, json, ...extra });
}

// A request to the core; resolves with its answer payload.
function request(context, payload) {
  return new Promise((resolve, reject) => {
    const token = ++nextToken;
    const json = JSON.stringify(payload);
    waiting.set(token, { resolve, reject });
    post({ op: 'request', token, type: payload.type, context, json });
  });
}

function makeContext(_plugin, context) {
  const ask = async (type, body = {}) => {
    const answer = await request(context, { type, ...body });
    if (answer.type === 'error_response') throw new Error(answer.error);
    return answer;
  };
  return {
    request: ask,
    toast: { show: (args) => ask('show_toast_request', args) },
    clipboard: { copyText: (text) => ask('copy_text_request', { text }) },
    templates: { render: (args) => ask('template_render_request', args) },
    httpRequest: { send: (args) => ask('send_http_request_request', args) },
    store: {
      get: (key) => ask('get_key_value_request', { key }),
      set: (key, value) => ask('set_key_value_request', { key, value }),
      delete: (key) => ask('delete_key_value_request', { key }),
    },
  };
}

async function boot(event) {
  const { dir, watch } = event.payload;
  pluginName = event.pluginName;
  try {
    loaded = new LoadedPlugin(event.pluginRefId, dir, makeContext);
    pluginName = loaded.name;
    post({ op: 'loaded', name: loaded.name });
    await loaded.init(event.context);
    // The functions as init() left them: should the plugin be stopped for good, the runtime
    // still knows which template calls were its own (every call of a running plugin asks it).
    post({ op: 'loaded', name: loaded.name, summary: loaded.functionSummary() });
  } catch (error) {
    loaded = null;
    console.error(`Plugin ${pluginName} failed on boot_request: ${errorText(error)}`);
    reply(event.id, { type: 'error_response', error: errorText(error) }, { bootFailed: true });
    return;
  }
  if (watch) {
    loaded.watch((reloaded, error) => {
      if (error) {
        console.error(`Failed to reload plugin ${reloaded.dir}: ${errorText(error)}`);
        return;
      }
      console.log(`Reloaded plugin ${reloaded.name}`);
      post({ op: 'loaded', name: reloaded.name, summary: reloaded.functionSummary() });
      post({ op: 'notice', json: JSON.stringify({ type: 'reload_response', silent: false }) });
    });
  }
  reply(event.id, { type: 'boot_response' });
}

async function answer(event) {
  await booted;
  const payload = event.payload || {};
  try {
    // A plugin that did not boot has nothing to say; an error here would be taken for the
    // answer of the plugin that really has the function or scheme.
    const answered = loaded ? await loaded.answer(payload, event.context) : null;
    reply(event.id, answered || { type: 'empty_response' });
  } catch (error) {
    console.error(`Plugin ${pluginName} failed on ${payload.type}: ${errorText(error)}`);
    reply(event.id, { type: 'error_response', error: errorText(error) });
  }
}

async function dispose() {
  await booted;
  try {
    if (loaded) await loaded.dispose();
  } catch (error) {
    console.error(`Plugin ${pluginName} failed to dispose: ${errorText(error)}`);
  }
  post({ op: 'disposed' });
}

function fault(error, what) {
  post({ op: 'fault', callId: currentCall.getStore() ?? null, text: `${what}: ${errorText(error)}` });
}

process.on('uncaughtException', (error) => fault(error, 'threw an error nobody caught'));
process.on('unhandledRejection', (reason) => fault(reason, 'rejected a promise nobody awaited'));

parentPort.on('message', (message) => {
  switch (message.op) {
    case 'call': {
      const event = message.event;
      currentCall.run(event.id, () => {
        if (!booted) {
          booted = boot(event);
        } else {
          answer(event);
        }
      });
      return;
    }
    case 'answer': {
      const asked = waiting.get(message.token);
      if (!asked) return;
      waiting.delete(message.token);
      if (message.error) asked.reject(new Error(message.error));
      else asked.resolve(message.payload);
      return;
    }
    case 'dispose':
      dispose();
      return;
    case 'ping':
      post({ op: 'pong' });
      return;
    default:
      return;
  }
});
