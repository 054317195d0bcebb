// One curl command turned into requests: its options read in order, then one request per URL
// with the method, URL, headers, body and settings curl's options stand for, and a warning for
// each difference a request record cannot hold.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { cookieHeader } = require('./cookie_file');
const { formParams, guessType } = require('./form_field');
const { VALUE_OPTIONS, SHORT, IGNORED, NOT_CARRIED } = require('./options');

// What curl asks for with --compressed (built with zlib, brotli and zstd; Quib decodes all four).
const CURL_ENCODINGS = 'deflate, gzip, br, zstd';
// curl asks a server to accept a POST body larger than this before sending it.
const EXPECT_THRESHOLD = 1024 * 1024;
// The redirects the send path follows at most.
const QUIB_MAX_REDIRECTS = 10;
// Body types the send path builds from other members than `text`.
const SPECIAL_BODY_TYPES = new Set(['binary', 'graphql', 'application/x-www-form-urlencoded', 'multipart/form-data']);
// The options read below; every other known option is ignored or warned about (options.js).
const HANDLED_FLAGS = new Set(['get', 'head', 'insecure', 'location', 'location-trusted', 'compressed',
  'globoff', 'junk-session-cookies', 'http1.1', 'http2', 'http2-prior-knowledge', 'next', 'post301', 'post302',
  'post303']);
// Headers a request always carries in Quib, whatever its rows say.
const ALWAYS_SENT = new Set(['accept', 'host', 'content-length']);

function header(name, value, enabled = true) {
  return { enabled, name, value };
}

function isUnreserved(byte) {
  return (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) || (byte >= 0x61 && byte <= 0x7a) ||
    byte === 0x2d || byte === 0x2e || byte === 0x5f || byte === 0x7e;
}

// Percent-encoding of every byte but the unreserved ones in upper-case hex: curl's escaping and
// the send path's form encoding alike. --data-urlencode writes a space as "+".
function escape(text, { spaceAsPlus = false } = {}) {
  let out = '';
  for (const byte of Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8')) {
    if (isUnreserved(byte)) out += String.fromCharCode(byte);
    else if (byte === 0x20 && spaceAsPlus) out += '+';
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// curl's URL parser writes the percent escapes of what it adds to a URL in lower case.
function lowerEscapes(text) {
  return text.replace(/%[0-9A-Fa-f]{2}/g, (hex) => hex.toLowerCase());
}

// -G data and --url-query go to the end of the URL's query.
function addQuery(url, query) {
  return url + (url.includes('?') ? '&' : '?') + lowerEscapes(query);
}

// One curl command: its options read in order, then one request per URL.
// Where a relative name was looked for: the directory the running copy started in, which need
// not be its caller's.
function lookedFor(name) {
  if (path.isAbsolute(name)) return '';
  return ` (looked for as ${path.resolve(name)}, from the directory the running copy started in: give an absolute path)`;
}

class CurlCommand {
  constructor() {
    this.warnings = [];
    this.urls = [];
    this.method = null;
    this.get = false;
    this.head = false;
    this.headers = [];
    this.data = [];      // { text } or { file, size }, each with its separator
    this.json = false;
    this.form = [];
    this.uploads = [];   // { file, size } or null (standard input), paired with the URLs in order
    this.user = null;
    this.cookies = [];   // cookie texts, in order
    this.cookieFiles = [];
    this.dropSessionCookies = false;
    this.generated = []; // rows from the options that stand for a header, added unless -H set one
    this.urlQueries = [];
    this.settings = {};
    this.location = false;
    this.keepPost = [];  // the redirect statuses of --post301, --post302 and --post303
    this.autoReferer = false;
    this.maxRedirs = null;
    this.http2 = false;
    this.globoff = false;
    this.protoDefault = 'http';
    this.withoutBasic = false;
  }

  warn(text) {
    if (!this.warnings.includes(text)) this.warnings.push(text);
  }

  // The file's bytes, or null with a warning.
  readFile(name, option) {
    if (name === '-' || name === '') {
      this.warn(`standard input is not read (${option})`);
      return null;
    }
    try {
      return fs.readFileSync(path.resolve(name));
    } catch (error) {
      this.warn(`${name} cannot be read (${option}): ${error.code || error.message}${lookedFor(name)}`);
      return null;
    }
  }

  // A file that stays a file in the request: its absolute path and size, or null with a warning.
  fileRef(name, option) {
    if (name === '-' || name === '') {
      this.warn(`standard input is not read (${option})`);
      return null;
    }
    const file = path.resolve(name);
    try {
      return { file, size: fs.statSync(file).size };
    } catch (error) {
      this.warn(`${name} cannot be read (${option}): ${error.code || error.message}${lookedFor(name)}`);
      return { file, size: 0 };
    }
  }

  text(bytes, what) {
    try {
      return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    } catch {
      this.warn(`${what} is not UTF-8 text: its other bytes are not sent as they are`);
      return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
    }
  }

  readOptions(args) {
    let optionsEnded = false;
    for (let i = 0; i < args.length; i++) {
      const arg = args[i];
      const next = () => args[++i] ?? '';
      if (optionsEnded || !arg.startsWith('-') || arg === '-') {
        this.urls.push(arg);
      } else if (arg === '--') {
        optionsEnded = true;
      } else if (arg.startsWith('--')) {
        this.longOption(arg.slice(2), next);
      } else {
        // Short options may be grouped (-sSL); one taking a value ends the group.
        for (let j = 1; j < arg.length; j++) {
          const name = SHORT[arg[j]];
          if (!name) {
            this.warn(`unknown option -${arg[j]} is ignored`);
          } else if (VALUE_OPTIONS.has(name)) {
            this.option(name, j + 1 < arg.length ? arg.slice(j + 1) : next());
            break;
          } else {
            this.option(name, true);
          }
        }
      }
    }
  }

  longOption(text, next) {
    let name = text;
    let value = null;
    // `--name=value` is not curl's syntax, but its meaning is plain.
    const eq = name.indexOf('=');
    if (eq > 0 && VALUE_OPTIONS.has(name.slice(0, eq))) {
      value = name.slice(eq + 1);
      name = name.slice(0, eq);
    }
    if (name.startsWith('expand-') && VALUE_OPTIONS.has(name.slice(7))) {
      name = name.slice(7);
      if (value === null) value = next();
      if (value.includes('{{')) this.warn(`variables are not expanded (--expand-${name})`);
    }
    const known = (n) => VALUE_OPTIONS.has(n) || HANDLED_FLAGS.has(n) || IGNORED.has(n) || n in NOT_CARRIED;
    if (VALUE_OPTIONS.has(name)) {
      this.option(name, value ?? next());
    } else if (known(name)) {
      this.option(name, true);
    } else if (name.startsWith('no-') && known(name.slice(3))) {
      this.option(name.slice(3), false);
    } else {
      this.warn(`unknown option --${name} is ignored`);
    }
  }

  option(name, value) {
    switch (name) {
      case 'request': this.method = value; break;
      case 'get': this.get = value; break;
      case 'head': this.head = value; break;
      case 'url': this.urls.push(value); break;
      case 'header': this.headerOption(value); break;
      case 'data': case 'data-ascii':
        this.addText(value.startsWith('@') ? this.dataFileText(value.slice(1), `--${name}`) : value);
        break;
      case 'data-raw': this.addText(value); break;
      case 'data-binary': this.addBinary(value, '--data-binary'); break;
      case 'json': this.json = true; this.addBinary(value, '--json', ''); break;
      case 'data-urlencode': this.addText(this.urlencoded(value, '--data-urlencode')); break;
      case 'url-query':
        this.urlQueries.push(value.startsWith('+') ? value.slice(1) : this.urlencoded(value, '--url-query'));
        break;
      case 'form': this.formField(value, false); break;
      case 'form-string': this.formField(value, true); break;
      case 'upload-file': this.uploads.push(this.fileRef(value, '-T')); break;
      case 'user': this.user = value; break;
      case 'user-agent': this.generated.push(header('User-Agent', value, value !== '')); break;
      case 'referer': {
        const referer = value.replace(/;auto$/, '');
        this.autoReferer = referer !== value;
        if (referer) this.generated.push(header('Referer', referer));
        break;
      }
      case 'etag-compare': this.etagOption(value); break;
      case 'post301': case 'post302': case 'post303':
        if (value) this.keepPost.push(name.slice(4));
        break;
      case 'max-redirs': this.maxRedirs = value; break;
      case 'range': this.generated.push(header('Range', `bytes=${value}`)); break;
      case 'oauth2-bearer': this.generated.push(header('Authorization', `Bearer ${value}`)); break;
      case 'cookie':
        if (value.includes('=')) this.cookies.push(value);
        else this.cookieFiles.push(this.readFile(value, '-b'));
        break;
      case 'junk-session-cookies': this.dropSessionCookies = value; break;
      case 'compressed':
        if (value) this.generated.push(header('Accept-Encoding', CURL_ENCODINGS));
        break;
      case 'insecure': this.settings.settingValidateCertificates = { enabled: true, value: !value }; break;
      case 'location-trusted': this.warn(NOT_CARRIED[name]); this.location = value; break;
      case 'location': this.location = value; break;
      case 'globoff': this.globoff = value; break;
      case 'max-time': {
        const seconds = Number(value);
        if (seconds > 0) this.settings.settingRequestTimeout = { enabled: true, value: Math.round(seconds * 1000) };
        break;
      }
      case 'http1.1': this.settings.settingHttpVersion = { enabled: true, value: 'http1' }; break;
      case 'http2-prior-knowledge': this.settings.settingHttpVersion = { enabled: true, value: 'http2' }; break;
      case 'http2': this.http2 = value; break;
      case 'proto-default': this.protoDefault = value; break;
      default:
        if (name in NOT_CARRIED && value !== false) {
          this.warn(NOT_CARRIED[name]);
          if (['digest', 'ntlm', 'ntlm-wb', 'negotiate', 'aws-sigv4'].includes(name)) this.withoutBasic = true;
        }
        break;
    }
  }

  // -H: "Name: value", "Name:" (curl drops its own header of that name), "Name;" (sent empty,
  // and only with nothing after the ;), or @file with one header a line.
  headerOption(value) {
    if (value.startsWith('@')) {
      const bytes = this.readFile(value.slice(1), '-H');
      if (!bytes) return;
      for (const line of this.text(bytes, value.slice(1)).split('\n')) {
        const trimmed = line.replace(/\r$/, '');
        if (trimmed.trim()) this.headerOption(trimmed);
      }
      return;
    }
    const colon = value.indexOf(':');
    const semicolon = value.indexOf(';');
    if (colon > 0 && (semicolon < 0 || colon < semicolon)) {
      const name = value.slice(0, colon).trim();
      const text = value.slice(colon + 1).trim();
      if (text) {
        this.headers.push(header(name, text));
        return;
      }
      // A switched-off row also keeps the workspace's header of that name away.
      this.headers.push(header(name, '', false));
      if (ALWAYS_SENT.has(name.toLowerCase())) this.warn(`Quib sends the ${name} header all the same (-H '${name}:')`);
    } else if (semicolon > 0 && semicolon === value.length - 1) {
      this.headers.push(header(value.slice(0, semicolon).trim(), ''));
    } else {
      this.warn(`-H '${value}' is not a header and is left out`);
    }
  }

  // --etag-compare: the file's lines, without their ends, make If-None-Match; an empty file
  // makes "".
  etagOption(name) {
    const bytes = this.readFile(name, '--etag-compare');
    if (!bytes) return;
    const etag = this.text(bytes, name).split('\n').map((line) => line.split('\r')[0]).join('');
    this.generated.push(header('If-None-Match', etag || '""'));
  }

  addText(text, separator = '&') {
    this.data.push({ text, separator });
  }

  // --data-binary and --json: the text, or a file sent as it is.
  addBinary(value, option, separator = '&') {
    if (!value.startsWith('@')) {
      this.data.push({ text: value, separator });
      return;
    }
    const ref = this.fileRef(value.slice(1), option);
    if (ref && ref.size > 0) this.data.push({ ...ref, separator });
    else this.data.push({ text: '', separator });
  }

  // -d @file: curl reads the file a line at a time and drops each line's end, from its first CR.
  dataFileText(name, option) {
    const bytes = this.readFile(name, option);
    if (!bytes) return '';
    const lines = [];
    let start = 0;
    while (start <= bytes.length) {
      let end = bytes.indexOf(0x0a, start);
      if (end < 0) end = bytes.length;
      const line = bytes.subarray(start, end);
      const cr = line.indexOf(0x0d);
      lines.push(cr < 0 ? line : line.subarray(0, cr));
      start = end + 1;
    }
    return this.text(Buffer.concat(lines), name);
  }

  // --data-urlencode and --url-query: "content", "=content", "name=content", "@file",
  // "name@file"; only the content is encoded.
  urlencoded(value, option) {
    let at = value.indexOf('=');
    if (at < 0) at = value.indexOf('@');
    const name = at < 0 ? '' : value.slice(0, at);
    let content = at < 0 ? value : value.slice(at + 1);
    if (at >= 0 && value[at] === '@') content = this.readFile(content, option) || Buffer.alloc(0);
    const encoded = escape(content, { spaceAsPlus: true });
    return name ? `${name}=${encoded}` : encoded;
  }

  // -F name=value, name=@file, name=<file, each with ;type= ;filename= (and --form-string as is).
  formField(value, literal) {
    const eq = value.indexOf('=');
    if (eq < 0) {
      this.warn(`-F '${value}' has no "=" and is left out`);
      return;
    }
    const name = value.slice(0, eq);
    const content = value.slice(eq + 1);
    if (literal) {
      this.form.push({ enabled: true, name, value: content });
      return;
    }
    const kind = content[0] === '@' || content[0] === '<' ? content[0] : '';
    const parsed = formParams(kind ? content.slice(1) : content, kind === '@' ? ',' : '');
    if (parsed.unsupported.length) this.warn(`-F '${value}': ${parsed.unsupported.join(' and ')} is not carried over`);
    if (kind === '@') {
      if (parsed.more) this.warn(`-F '${value}': only the first file is sent`);
      const ref = this.fileRef(parsed.word, '-F');
      if (!ref) return;
      const filename = parsed.filename ?? path.basename(ref.file);
      const row = { enabled: true, name, file: ref.file, contentType: parsed.type ?? guessType(filename, ref.file), size: ref.size };
      if (parsed.filename) row.filename = parsed.filename;
      else if (parsed.filename === '') this.warn(`-F '${value}': the file goes with its own name, not an empty one`);
      this.form.push(row);
      return;
    }
    let text = parsed.word;
    if (kind === '<') {
      const bytes = this.readFile(parsed.word, '-F');
      text = bytes ? this.text(bytes, parsed.word) : '';
    }
    const row = { enabled: true, name, value: text };
    if (parsed.type !== undefined) row.contentType = parsed.type;
    if (parsed.filename !== undefined) this.warn(`-F '${value}': a text field has no file name in Quib`);
    this.form.push(row);
  }

  // The method curl would use.
  methodFor(hasBody, upload) {
    if (this.method !== null) return this.method;
    if (this.head) return 'HEAD';
    if (upload) return 'PUT';
    if (this.get) return 'GET';
    return hasBody ? 'POST' : 'GET';
  }

  // The data options' text, joined as curl joins them (files read now).
  dataText() {
    let text = '';
    this.data.forEach((piece, n) => {
      if (n > 0) text += piece.separator;
      if (piece.text !== undefined) text += piece.text;
      else text += this.text(fs.readFileSync(piece.file), piece.file);
    });
    return text;
  }

  toRequests(firstIndex) {
    if (this.user !== null && this.withoutBasic) this.user = null;
    if (this.form.length && this.data.length) this.warn('curl refuses -F with -d; the form is kept');
    // Over TLS both ask for HTTP/2; to http:// curl sends HTTP/1.1 asking to upgrade.
    if (this.http2 && this.urls.some((url) => !/^https:/i.test(url))) {
      this.warn('Quib does not ask an http:// server to upgrade to HTTP/2 (--http2)');
    }
    if (this.location) this.redirectWarnings();
    // Uploads pair with the URLs in order; a URL past the last upload gets none.
    return this.urls.map((url, n) => this.toRequest(url, firstIndex + n, this.uploads[n] ?? null));
  }

  // What curl does on a redirect that a request record has no member for.
  redirectWarnings() {
    const posts = (this.data.length > 0 && !this.get) || this.form.length > 0;
    for (const status of posts ? this.keepPost : []) {
      this.warn(`after a ${status} curl sends the POST again with its body; Quib sends GET without it (--post${status})`);
    }
    if (this.method !== null && (this.method.toUpperCase() !== 'GET' || posts)) {
      this.warn('curl sends the -X method again after each redirect, without the body after a 301, 302 or 303; ' +
        'Quib turns a POST into GET after a 301 or 302 and any method after a 303 (-X with -L)');
    }
    if (this.autoReferer) this.warn("Quib sends no Referer after a redirect (--referer ';auto')");
    if (this.maxRedirs === null) return;
    // No redirect allowed is not following them; another limit cannot be kept.
    if (Number(this.maxRedirs) === 0) this.location = false;
    else this.warn(`Quib follows up to ${QUIB_MAX_REDIRECTS} redirects whatever curl's limit (--max-redirs ${this.maxRedirs})`);
  }

  toRequest(rawUrl, index, upload) {
    const rows = this.headers.map((row) => ({ ...row }));
    const has = (name) => rows.some((row) => row.name.toLowerCase() === name.toLowerCase());
    const add = (row) => {
      if (!has(row.name)) rows.push(row);
    };

    const sendsData = this.data.length > 0 && !this.get && !this.form.length && !upload;
    const url = this.url(rawUrl, upload);
    this.generated.forEach(add);
    const cookie = this.cookieText(url, rows);
    if (cookie) add(header('Cookie', cookie));

    const request = {
      model: 'http_request',
      id: `GENERATE_ID::HTTP_REQUEST_${index}`,
      name: '',
      description: '',
      method: 'GET',
      url,
      headers: rows,
      body: {},
      bodyType: null,
      settingFollowRedirects: { enabled: true, value: this.location },
      ...this.settings,
    };

    let bodySize = 0;
    if (upload) {
      request.bodyType = 'binary';
      request.body = { filePath: upload.file };
    } else if (this.form.length) {
      request.bodyType = 'multipart/form-data';
      request.body = { form: this.form.map(({ size, ...row }) => row) };
      bodySize = this.form.reduce((sum, row) => sum + (row.size ?? Buffer.byteLength(row.value)), 0);
      const type = rows.find((row) => row.enabled && row.value && row.name.toLowerCase() === 'content-type');
      if (type && type.value.split(';')[0].trim().toLowerCase() !== 'multipart/form-data') {
        this.warn(`the form goes as multipart/form-data; curl sends it as ${type.value} (-F with -H 'Content-Type: ${type.value}')`);
      }
    } else if (sendsData) {
      add(header('Content-Type', this.json ? 'application/json' : 'application/x-www-form-urlencoded'));
      if (this.json) add(header('Accept', 'application/json'));
      bodySize = this.dataBody(request, rows);
    }
    request.method = this.methodFor(request.bodyType !== null, upload);
    if (request.method !== request.method.toUpperCase()) {
      this.warn(`Quib sends the method in upper case (${request.method.toUpperCase()})`);
    }
    // curl asks before an upload that is not empty and before a large POST body; the send path
    // drops the row with the body when a redirect turns the request into a GET.
    const expectsContinue = upload ? upload.size > 0 : request.method !== 'HEAD' && bodySize > EXPECT_THRESHOLD;
    if (expectsContinue && this.settings.settingHttpVersion?.value !== 'http2') add(header('Expect', '100-continue'));

    if (this.user !== null && !has('authorization')) {
      const colon = this.user.indexOf(':');
      if (colon < 0) this.warn('curl asks for the password of -u; it is left empty');
      request.authenticationType = 'basic';
      request.authentication = {
        username: colon < 0 ? this.user : this.user.slice(0, colon),
        password: colon < 0 ? '' : this.user.slice(colon + 1),
      };
    }
    if (!this.globoff && /\{[^{}]*,[^{}]*\}|\[[^\][]*-[^\][]*\]/.test(url)) {
      this.warn('the URL is sent as written; curl would expand its [] or {} pattern into several');
    }
    return request;
  }

  url(raw, upload) {
    let url = raw;
    if (upload) url = withUploadName(url, upload.file);
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(url)) url = `${this.protoDefault}://${url}`;
    // The -G data takes the place of the --url-query parts, as in curl 7.88.
    if (this.get && this.data.length) return addQuery(url, this.dataText());
    for (const query of this.urlQueries) url = addQuery(url, query);
    return url;
  }

  // The Cookie header: the cookie files' cookies for the URL, or for the host of a Host row as
  // curl picks them, then the -b cookies.
  cookieText(url, rows) {
    if (this.headers.some((row) => row.name.toLowerCase() === 'cookie')) return '';
    let fromFiles = '';
    const files = this.cookieFiles.filter(Boolean);
    if (files.length) {
      let parsed = null;
      try {
        parsed = new URL(url);
      } catch {
        // No host to match: no cookie of the files is sent.
      }
      if (parsed) {
        const hostRow = rows.find((row) => row.enabled && row.value && row.name.toLowerCase() === 'host');
        const host = hostRow ? hostRow.value.replace(/^\[([^\]]*)\].*$|:\d*$/, '$1') : parsed.hostname;
        const options = { dropSession: this.dropSessionCookies, host };
        fromFiles = files.map((bytes) => cookieHeader(bytes.toString('latin1'), parsed, options)).filter(Boolean).join('; ');
      }
    }
    const given = this.cookies.join(';');
    return [fromFiles, given].filter(Boolean).join('; ');
  }

  // The data options' body: a lone file stays a file; text that the form editor writes back
  // byte for byte becomes form rows; anything else is text. Returns the body's size.
  dataBody(request, rows) {
    const contentType = rows.find((row) => row.enabled && row.name.toLowerCase() === 'content-type');
    const type = contentType ? contentType.value.split(';')[0].trim().toLowerCase() : '';
    if (this.data.length === 1 && this.data[0].file) {
      request.bodyType = 'binary';
      request.body = { filePath: this.data[0].file };
      return this.data[0].size;
    }
    const text = this.dataText();
    const form = type === 'application/x-www-form-urlencoded' ? formRows(text) : null;
    if (form) {
      request.bodyType = type;
      request.body = { form };
    } else if (type.includes('json') || /^\s*[[{]/.test(text)) {
      request.bodyType = 'application/json';
      request.body = { text };
      // The send path strips comments from JSON text; curl sends it as it is.
      if (/\/\/|\/\*/.test(text)) request.body.sendJsonComments = true;
    } else {
      request.bodyType = type && !SPECIAL_BODY_TYPES.has(type) ? type : 'text/plain';
      request.body = { text };
    }
    if (!text) this.warn('an empty body goes without "Content-Length: 0"');
    return Buffer.byteLength(text);
  }
}

// Rows for a form body when encoding them again gives `text` byte for byte; else null.
function formRows(text) {
  if (!text) return null;
  const rows = [];
  for (const pair of text.split('&')) {
    const eq = pair.indexOf('=');
    if (eq <= 0) return null;
    let name;
    let value;
    try {
      name = decodeURIComponent(pair.slice(0, eq));
      value = decodeURIComponent(pair.slice(eq + 1));
    } catch {
      return null;
    }
    if (escape(name) !== pair.slice(0, eq) || escape(value) !== pair.slice(eq + 1)) return null;
    rows.push({ enabled: true, name, value });
  }
  return rows;
}

// -T: a URL whose path has no file name (it is empty or ends in /) gets the uploaded file's
// name, encoded, before the query.
function withUploadName(url, file) {
  const scheme = url.indexOf('://');
  const authority = scheme < 0 ? 0 : scheme + 3;
  let end = url.slice(authority).search(/[?#]/);
  end = end < 0 ? url.length : authority + end;
  const slash = url.lastIndexOf('/', end - 1);
  const name = lowerEscapes(escape(path.basename(file)));
  if (slash < authority) return `${url.slice(0, end)}/${name}${url.slice(end)}`;
  return slash === end - 1 ? url.slice(0, end) + name + url.slice(end) : url;
}

module.exports = { CurlCommand };
