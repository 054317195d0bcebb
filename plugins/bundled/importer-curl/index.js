// Turns cURL command lines into HTTP requests: method, URL, headers, data (-d and the --data-*
// family, --json), forms (-F), basic authentication (-u) and the options that only set a header.
// The line is split into words as a shell reads it (quotes, escapes, line continuations) by
// shell-quote; variables stay as written. Commands are separated by ; && || | or a new `curl`.
// Text whose first word is not `curl` is not this importer's format.
'use strict';

const { parse } = require('shell-quote');

const NAME = '@quib/importer-curl';

// Options whose value is the next word (or follows `=` / the short letter); their meaning is
// read below or they are skipped with their value.
const VALUE_OPTIONS = new Set([
  '-X', '--request', '-H', '--header', '-d', '--data', '--data-raw', '--data-binary', '--data-ascii',
  '--data-urlencode', '--json', '-F', '--form', '--form-string', '-u', '--user', '--url', '-A',
  '--user-agent', '-b', '--cookie', '-e', '--referer', '-o', '--output', '-m', '--max-time',
  '--connect-timeout', '-w', '--write-out', '--retry', '-x', '--proxy', '-U', '--proxy-user', '--cacert',
  '--capath', '-E', '--cert', '--key', '--cert-type', '--key-type', '--pass', '-c', '--cookie-jar', '-T',
  '--upload-file', '--resolve', '--connect-to', '-r', '--range', '--max-redirs', '--limit-rate', '-K',
  '--config', '--interface', '--local-port', '-Y', '--speed-limit', '-y', '--speed-time', '-z',
  '--time-cond', '--oauth2-bearer', '--aws-sigv4', '--proto', '--proto-redir', '--retry-delay',
  '--retry-max-time', '--expect100-timeout', '--dns-servers', '-Q', '--quote', '--stderr', '--trace',
  '--trace-ascii', '--unix-socket', '--abstract-unix-socket', '--noproxy', '--ciphers', '--tls-max',
  '--variable', '--expand-url', '--expand-data', '--expand-header', '--url-query',
]);

function words(text) {
  // A backslash before a line end continues the command; the shell drops both.
  const joined = text.replace(/\\\r?\n/g, ' ');
  const commands = [];
  let current = null;
  for (const token of parse(joined, (name) => `$${name}`)) {
    if (typeof token === 'object' && token !== null) {
      if (token.op === 'glob') {
        if (current) current.push(token.pattern);
      } else if (token.comment === undefined) {
        current = null;  // ; && || | & end a command
      }
      continue;
    }
    if (token === 'curl' && (!current || current.length > 0)) {
      current = [];
      commands.push(current);
      continue;
    }
    if (current) current.push(token);
  }
  return commands;
}

// The option and its value: `--opt=value`, `-Xvalue`, or the next word.
function readOptions(args) {
  const options = [];
  const positional = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--') {
      positional.push(...args.slice(i + 1));
      break;
    }
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      const name = eq > 0 ? arg.slice(0, eq) : arg;
      if (VALUE_OPTIONS.has(name)) options.push([name, eq > 0 ? arg.slice(eq + 1) : args[++i] ?? '']);
      else options.push([name, null]);
    } else if (arg.startsWith('-') && arg.length > 1) {
      // Short flags may be grouped (-sSL); one taking a value ends the group.
      for (let j = 1; j < arg.length; j++) {
        const name = `-${arg[j]}`;
        if (VALUE_OPTIONS.has(name)) {
          options.push([name, j + 1 < arg.length ? arg.slice(j + 1) : args[++i] ?? '']);
          break;
        }
        options.push([name, null]);
      }
    } else {
      positional.push(arg);
    }
  }
  return { options, positional };
}

function header(name, value) {
  return { enabled: true, name, value };
}

function splitHeader(text) {
  const colon = text.indexOf(':');
  if (colon < 0) return null;
  return header(text.slice(0, colon).trim(), text.slice(colon + 1).trim());
}

function decode(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch {
    return text;
  }
}

function formRows(data) {
  return data.split('&').filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    const name = eq < 0 ? pair : pair.slice(0, eq);
    const value = eq < 0 ? '' : pair.slice(eq + 1);
    return { enabled: true, name: decode(name), value: decode(value) };
  });
}

function looksLikeForm(data) {
  return /^[^=&\s{}[\]"]+=[^&]*(&[^=&\s{}[\]"]+=[^&]*)*$/.test(data);
}

function contentTypeOf(headers) {
  const found = headers.find((h) => h.name.toLowerCase() === 'content-type');
  return found ? found.value.split(';')[0].trim().toLowerCase() : null;
}

function toRequest(args, index) {
  const { options, positional } = readOptions(args);
  let method = null;
  let url = null;
  const headers = [];
  const data = [];
  const form = [];
  let json = false;
  let get = false;
  let head = false;
  let authentication = null;
  for (const [name, value] of options) {
    switch (name) {
      case '-X': case '--request': method = value; break;
      case '-H': case '--header': { const h = splitHeader(value); if (h) headers.push(h); break; }
      case '-d': case '--data': case '--data-ascii': case '--data-binary': case '--data-raw':
        data.push(value); break;
      case '--data-urlencode': {
        const eq = value.indexOf('=');
        data.push(eq < 0 ? encodeURIComponent(value) : `${value.slice(0, eq)}=${encodeURIComponent(value.slice(eq + 1))}`);
        break;
      }
      case '--json': json = true; data.push(value); break;
      case '-F': case '--form': case '--form-string': {
        const eq = value.indexOf('=');
        const fieldName = eq < 0 ? value : value.slice(0, eq);
        const fieldValue = eq < 0 ? '' : value.slice(eq + 1);
        if (name !== '--form-string' && fieldValue.startsWith('@')) {
          const [file, ...params] = fieldValue.slice(1).split(';');
          const row = { enabled: true, name: fieldName, file };
          for (const param of params) {
            if (param.startsWith('type=')) row.contentType = param.slice(5);
            if (param.startsWith('filename=')) row.filename = param.slice(9);
          }
          form.push(row);
        } else {
          form.push({ enabled: true, name: fieldName, value: fieldValue });
        }
        break;
      }
      case '-u': case '--user': {
        const colon = value.indexOf(':');
        authentication = {
          username: colon < 0 ? value : value.slice(0, colon),
          password: colon < 0 ? '' : value.slice(colon + 1),
        };
        break;
      }
      case '--url': url = value; break;
      case '-A': case '--user-agent': headers.push(header('User-Agent', value)); break;
      case '-b': case '--cookie': headers.push(header('Cookie', value)); break;
      case '-e': case '--referer': headers.push(header('Referer', value)); break;
      case '--oauth2-bearer': headers.push(header('Authorization', `Bearer ${value}`)); break;
      case '-G': case '--get': get = true; break;
      case '-I': case '--head': head = true; break;
      default: break;
    }
  }
  if (url === null) url = positional[0] ?? '';

  const request = {
    model: 'http_request',
    id: `GENERATE_ID::HTTP_REQUEST_${index}`,
    name: '',
    method: 'GET',
    url,
    headers,
    body: {},
    bodyType: null,
  };
  if (json) {
    if (!contentTypeOf(headers)) headers.push(header('Content-Type', 'application/json'));
    if (!headers.some((h) => h.name.toLowerCase() === 'accept')) headers.push(header('Accept', 'application/json'));
  }
  if (get && data.length) {
    // -G sends the data in the query instead of the body.
    request.url += (request.url.includes('?') ? '&' : '?') + data.join('&');
  } else if (form.length) {
    request.bodyType = 'multipart/form-data';
    request.body = { form };
  } else if (data.length) {
    const text = data.join(json ? '' : '&');
    const type = contentTypeOf(headers);
    if (type === 'application/x-www-form-urlencoded' || (!type && !json && looksLikeForm(text))) {
      request.bodyType = 'application/x-www-form-urlencoded';
      request.body = { form: formRows(text) };
    } else {
      const trimmed = text.trim();
      const jsonLike = trimmed.startsWith('{') || trimmed.startsWith('[');
      request.bodyType = type || (json || jsonLike ? 'application/json' : 'text/plain');
      request.body = { text };
    }
  }
  if (authentication) {
    request.authenticationType = 'basic';
    request.authentication = authentication;
  }
  const sendsBody = request.bodyType !== null;
  request.method = method ? method.toUpperCase() : head ? 'HEAD' : sendsBody ? 'POST' : 'GET';
  return request;
}

function importCurl(text) {
  if (typeof text !== 'string' || !/^\s*curl(\s|$)/.test(text)) return null;
  const commands = words(text).filter((args) => args.length > 0);
  if (!commands.length) return null;
  return { resources: { httpRequests: commands.map(toRequest) } };
}

module.exports.plugin = {
  importer: {
    name: NAME,
    onImport(_ctx, { text }) {
      return importCurl(text);
    },
  },
};
module.exports.importCurl = importCurl;
