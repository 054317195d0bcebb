// The cookies curl sends from a cookie file (`-b FILE`) to one URL: the Netscape format curl
// writes with -c (tab-separated, `#HttpOnly_` before a domain) and `Set-Cookie:` header lines,
// matched by domain, path, secure flag and expiry, in curl's order.
'use strict';

function lines(text) {
  return text.split('\n').map((line) => line.replace(/\r$/, ''));
}

// An IPv4 or IPv6 address: a cookie's domain attribute naming one matches only that host.
function isAddress(host) {
  return /^\d+\.\d+\.\d+\.\d+$/.test(host) || host.includes(':');
}

// A `Set-Cookie:` line read from a file: no request host or path to default to, so a cookie
// without a domain goes to every host and one without a path to every path.
function headerCookie(line) {
  const [pair, ...attributes] = line.slice('Set-Cookie:'.length).split(';');
  const eq = pair.indexOf('=');
  if (eq <= 0) return null;
  const cookie = {
    domain: '', tailmatch: false, path: '', secure: false, expires: 0,
    name: pair.slice(0, eq).trim(), value: pair.slice(eq + 1).trim(),
  };
  for (const attribute of attributes) {
    const at = attribute.indexOf('=');
    const key = (at < 0 ? attribute : attribute.slice(0, at)).trim().toLowerCase();
    const value = at < 0 ? '' : attribute.slice(at + 1).trim();
    if (key === 'domain' && value) {
      cookie.domain = value.replace(/^\./, '').toLowerCase();
      cookie.tailmatch = !isAddress(cookie.domain);
    } else if (key === 'path' && value.startsWith('/')) {
      cookie.path = value;
    } else if (key === 'secure') {
      cookie.secure = true;
    } else if (key === 'max-age' && /^-?\d+$/.test(value)) {
      // Max-Age wins over Expires; zero or less has expired.
      cookie.maxAge = Number(value);
    } else if (key === 'expires' && cookie.maxAge === undefined) {
      const when = Date.parse(value);
      if (!Number.isNaN(when)) cookie.expires = Math.max(1, Math.floor(when / 1000));
    }
  }
  if (cookie.maxAge !== undefined) cookie.expires = cookie.maxAge <= 0 ? 1 : Math.floor(Date.now() / 1000) + cookie.maxAge;
  return cookie;
}

function parse(text) {
  const cookies = [];
  for (let line of lines(text)) {
    if (/^set-cookie:/i.test(line)) {
      const cookie = headerCookie(line);
      if (cookie) cookies.push(cookie);
      continue;
    }
    if (line.startsWith('#HttpOnly_')) line = line.slice('#HttpOnly_'.length);
    else if (line.startsWith('#') || !line.trim()) continue;
    const fields = line.split('\t');
    if (fields.length < 7) continue;
    const [domain, tailmatch, path, secure, expires, name, ...value] = fields;
    cookies.push({
      domain: domain.replace(/^\./, '').toLowerCase(),
      tailmatch: tailmatch.toUpperCase() === 'TRUE',
      path: path || '/',
      secure: secure.toUpperCase() === 'TRUE',
      expires: Number(expires) || 0,
      name,
      value: value.join('\t'),
    });
  }
  return cookies;
}

function domainMatches(cookie, host) {
  if (!cookie.domain || host === cookie.domain) return true;
  return cookie.tailmatch && host.endsWith(`.${cookie.domain}`);
}

// RFC 6265 path-match, as curl does it.
function pathMatches(cookiePath, requestPath) {
  if (!requestPath.startsWith(cookiePath)) return false;
  return requestPath.length === cookiePath.length || cookiePath.endsWith('/') || requestPath[cookiePath.length] === '/';
}

// curl treats these as secure contexts even over plain http.
function secureContext(url) {
  return url.protocol === 'https:' || ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
}

// The Cookie header text for `url` ("" when none match), or for `host` on the URL's path when a
// Host header names another; session cookies are left out when `dropSession` (-j) is set.
function cookieHeader(text, url, { dropSession = false, host: hostHeader = url.hostname, now = Date.now() / 1000 } = {}) {
  const host = hostHeader.toLowerCase();
  const path = url.pathname || '/';
  const picked = parse(text)
    .map((cookie, order) => ({ ...cookie, order }))
    .filter((c) => domainMatches(c, host) && pathMatches(c.path, path))
    .filter((c) => !c.secure || secureContext(url))
    .filter((c) => (c.expires === 0 ? !dropSession : c.expires > now));
  // Longer paths first, then longer domains, then longer names, then file order.
  picked.sort((a, b) => b.path.length - a.path.length || b.domain.length - a.domain.length ||
    b.name.length - a.name.length || a.order - b.order);
  return picked.map((c) => `${c.name}=${c.value}`).join('; ');
}

module.exports = { cookieHeader };
