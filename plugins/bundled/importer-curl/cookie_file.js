// The cookies curl sends from a cookie file (`-b FILE`) to one URL: the Netscape format curl
// writes with -c (tab-separated, `#HttpOnly_` before a domain), matched by domain, path,
// secure flag and expiry, in curl's order. Header-style files (Set-Cookie lines) are not read.
'use strict';

function lines(text) {
  return text.split('\n').map((line) => line.replace(/\r$/, ''));
}

function parse(text) {
  const cookies = [];
  for (let line of lines(text)) {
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
  if (host === cookie.domain) return true;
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

// The Cookie header text for `url` ("" when none match); session cookies are left out when
// `dropSession` (-j) is set.
function cookieHeader(text, url, { dropSession = false, now = Date.now() / 1000 } = {}) {
  const host = url.hostname.toLowerCase();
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
