// One loaded plugin and the answers to the core's requests. A plugin is a directory with a
// package.json whose `main` (index.js when absent) exports `plugin`, an object with any of:
//
//   templateFunctions: [{ name, description?, aliases?, args?, previewType?, previewArgs?,
//                         onRender(ctx, { values, purpose }) -> text | null }]
//   authentication:    { name, label, shortLabel, args?, actions?: [{ label, icon?, onSelect }],
//                        onApply(ctx, { contextId, values, method, url, headers, body })
//                          -> { setHeaders?, setQueryParameters? } }
//   importer:          { name, onImport(ctx, { text }) -> { resources, sourceKeys? } | null }
//   filter:            { name, onFilter(ctx, { filter, content }) -> { content } }
//   httpRequestActions, websocketRequestActions, workspaceActions, folderActions,
//   grpcRequestActions: [{ label, icon?, onSelect(ctx, args) }]
//   themes:            [theme records]
//   init(ctx), dispose()
//
// Hooks may be async. `ctx` reaches the core (ctx.request(type, body) and its shorthands), also
// from `init`. Each plugin runs in a worker thread of its own (lib/plugin_worker.cjs).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ACTION_KINDS = {
  get_http_request_actions_request: ['httpRequestActions', 'get_http_request_actions_response'],
  get_websocket_request_actions_request: ['websocketRequestActions', 'get_websocket_request_actions_response'],
  get_workspace_actions_request: ['workspaceActions', 'get_workspace_actions_response'],
  get_folder_actions_request: ['folderActions', 'get_folder_actions_response'],
  get_grpc_request_actions_request: ['grpcRequestActions', 'get_grpc_request_actions_response'],
};
const ACTION_CALLS = {
  call_http_request_action_request: 'httpRequestActions',
  call_websocket_request_action_request: 'websocketRequestActions',
  call_workspace_action_request: 'workspaceActions',
  call_folder_action_request: 'folderActions',
  call_grpc_request_action_request: 'grpcRequestActions',
};

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The text of an import: a file's bytes come from the core once, in base64, with the content
// left empty; they are its text when they are UTF-8 (a byte order mark kept), as the core's
// own reading has it.
// The runtime hands a file over as bytes the workers share (`bytes`, a SharedArrayBuffer) instead
// of its base64.
function importText(payload) {
  const source = payload.source;
  if (payload.content || !source || source.type !== 'file') return payload.content || '';
  const bytes = source.bytes ? Buffer.from(source.bytes) : source.base64 ? Buffer.from(source.base64, 'base64') : null;
  if (!bytes) return '';
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return '';
  }
}

// The source as plugins know it: a shared file's base64 is made only when a plugin reads it.
function importSource(source) {
  if (!source || !source.bytes) return source || null;
  const { bytes, ...known } = source;
  let base64 = null;
  return Object.defineProperty(known, 'base64', {
    enumerable: true,
    get: () => (base64 ??= Buffer.from(bytes).toString('base64')),
  });
}

// Reads the plugin's package.json and loads its entry module afresh (a reload drops the cached
// modules of the directory first).
function loadModule(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const entry = require.resolve(path.resolve(dir, manifest.main || 'index.js'));
  const root = path.resolve(dir) + path.sep;
  for (const cached of Object.keys(require.cache)) {
    if (cached.startsWith(root)) delete require.cache[cached];
  }
  const exported = require(entry);
  const plugin = exported && (exported.plugin || (exported.default && exported.default.plugin));
  if (!plugin || typeof plugin !== 'object') throw new Error(`${entry} exports no \`plugin\` object`);
  return { manifest, plugin };
}

class LoadedPlugin {
  constructor(refId, dir, makeContext) {
    this.refId = refId;
    this.dir = dir;
    this.makeContext = makeContext;
    this.watcher = null;
    const { manifest, plugin } = loadModule(dir);
    this.manifest = manifest;
    this.plugin = plugin;
  }

  get name() {
    return this.manifest.name;
  }

  async init(context) {
    if (typeof this.plugin.init === 'function') await this.plugin.init(this.makeContext(this, context));
  }

  async dispose() {
    if (this.watcher) this.watcher.close();
    this.watcher = null;
    if (typeof this.plugin.dispose === 'function') await this.plugin.dispose();
  }

  // Reloads the module when a file of the directory changes; `onReload` is told afterwards.
  watch(onReload) {
    let timer = null;
    try {
      this.watcher = fs.watch(this.dir, { recursive: true }, () => {
        clearTimeout(timer);
        timer = setTimeout(async () => {
          try {
            await this.dispose();
            const { manifest, plugin } = loadModule(this.dir);
            this.manifest = manifest;
            this.plugin = plugin;
            this.watch(onReload);
            onReload(this, null);
          } catch (error) {
            onReload(this, error);
          }
        }, 200);
      });
    } catch (error) {
      console.error(`Cannot watch ${this.dir}: ${errorText(error)}`);
    }
  }

  // The answer to a summary request, or null when the plugin has no template functions.
  functionSummary() {
    const functions = this.plugin.templateFunctions;
    if (!functions) return null;
    return { type: 'get_template_function_summary_response', pluginRefId: this.refId, functions: functions.map(describeFunction) };
  }

  findTemplateFunction(name) {
    const functions = this.plugin.templateFunctions || [];
    return functions.find((fn) => fn.name === name || (fn.aliases || []).includes(name));
  }

  // The answer payload to one request of the core, or null for "nothing to say" (an
  // empty_response goes back then, so waiting calls count this plugin as answered).
  async answer(payload, context) {
    const ctx = this.makeContext(this, context);
    const p = this.plugin;
    switch (payload.type) {
      case 'get_template_function_summary_request':
        return this.functionSummary();
      case 'get_template_function_config_request': {
        const fn = this.findTemplateFunction(payload.name);
        if (!fn) return null;
        return { type: 'get_template_function_config_response', pluginRefId: this.refId, function: describeFunction(fn) };
      }
      case 'call_template_function_request': {
        const fn = this.findTemplateFunction(payload.name);
        if (!fn) return null;
        try {
          const value = await fn.onRender(ctx, { values: payload.args.values, purpose: payload.args.purpose });
          return { type: 'call_template_function_response', value: value == null ? null : String(value), error: null };
        } catch (error) {
          return { type: 'call_template_function_response', value: null, error: errorText(error) };
        }
      }
      case 'get_http_authentication_summary_request':
        if (!p.authentication) return null;
        return {
          type: 'get_http_authentication_summary_response',
          name: p.authentication.name,
          label: p.authentication.label || p.authentication.name,
          shortLabel: p.authentication.shortLabel || p.authentication.name,
        };
      case 'get_http_authentication_config_request':
        if (!p.authentication) return null;
        return {
          type: 'get_http_authentication_config_response',
          pluginRefId: this.refId,
          args: p.authentication.args || [],
          actions: (p.authentication.actions || []).map((a) => ({ label: a.label, icon: a.icon || null })),
        };
      case 'call_http_authentication_request': {
        if (!p.authentication) return null;
        const { type, ...request } = payload;
        const applied = (await p.authentication.onApply(ctx, request)) || {};
        return {
          type: 'call_http_authentication_response',
          setHeaders: applied.setHeaders || null,
          setQueryParameters: applied.setQueryParameters || null,
        };
      }
      case 'call_http_authentication_action_request': {
        const action = p.authentication && (p.authentication.actions || [])[payload.index];
        if (!action) return null;
        await action.onSelect(ctx, { contextId: payload.args.contextId, values: payload.args.values });
        return { type: 'call_http_authentication_action_response' };
      }
      case 'import_request': {
        if (!p.importer) return null;
        const imported = await p.importer.onImport(ctx, { text: importText(payload), source: importSource(payload.source) });
        if (!imported) return null;
        return {
          type: 'import_response',
          importer: p.importer.name || this.name,
          resources: imported.resources || {},
          sourceKeys: imported.sourceKeys || null,
        };
      }
      case 'filter_request': {
        if (!p.filter) return null;
        const filtered = await p.filter.onFilter(ctx, { filter: payload.filter, content: payload.content });
        return { type: 'filter_response', content: String(filtered.content), error: filtered.error || null };
      }
      case 'get_themes_request':
        return { type: 'get_themes_response', themes: p.themes || [] };
      default:
        break;
    }
    if (ACTION_KINDS[payload.type]) {
      const [key, responseType] = ACTION_KINDS[payload.type];
      const actions = (p[key] || []).map((a) => ({ label: a.label, icon: a.icon || null }));
      return { type: responseType, pluginRefId: this.refId, actions };
    }
    if (ACTION_CALLS[payload.type]) {
      const action = (p[ACTION_CALLS[payload.type]] || [])[payload.index];
      if (!action) return null;
      await action.onSelect(ctx, payload.args);
      return null;
    }
    return null;
  }
}

function describeFunction(fn) {
  return {
    name: fn.name,
    previewType: fn.previewType || null,
    description: fn.description || null,
    aliases: fn.aliases || null,
    args: fn.args || [],
    previewArgs: fn.previewArgs || null,
  };
}

module.exports = { LoadedPlugin, errorText };
