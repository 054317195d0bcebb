// curl's command-line options as the importer reads them: which take a value, the short letters,
// the ones that change nothing a server receives from one request, and the ones whose effect a
// request record cannot hold (with what the request's warning says about them).
'use strict';

const words = (text) => text.trim().split(/\s+/);

// Long names of the options that take a value (curl 7.88 and the ones added since).
const VALUE_OPTIONS = new Set(words(`
  abstract-unix-socket alt-svc aws-sigv4 cacert capath cert cert-type ciphers config connect-timeout
  connect-to continue-at cookie cookie-jar create-file-mode crlfile curves data data-ascii data-binary
  data-raw data-urlencode delegation dns-interface dns-ipv4-addr dns-ipv6-addr dns-servers doh-url
  dump-header ech egd-file engine etag-compare etag-save expect100-timeout form form-string ftp-account
  ftp-alternative-to-user ftp-method ftp-port ftp-ssl-ccc-mode haproxy-clientip
  happy-eyeballs-timeout-ms header hostpubmd5 hostpubsha256 hsts interface ip-tos ipfs-gateway json
  keepalive-cnt keepalive-time key key-type knownhosts krb libcurl limit-rate local-port login-options
  mail-auth mail-from mail-rcpt max-filesize max-redirs max-time netrc-file noproxy oauth2-bearer output
  output-dir parallel-max pass pinnedpubkey preproxy proto proto-default proto-redir proxy proxy-cacert
  proxy-capath proxy-cert proxy-cert-type proxy-ciphers proxy-crlfile proxy-header proxy-key
  proxy-key-type proxy-pass proxy-pinnedpubkey proxy-service-name proxy-tls13-ciphers proxy-tlsauthtype
  proxy-tlspassword proxy-tlsuser proxy-user proxy1.0 pubkey quote random-file range rate referer
  request request-target resolve retry retry-delay retry-max-time sasl-authzid service-name sigalgs
  socks4 socks4a socks5 socks5-gssapi-service socks5-hostname speed-limit speed-time ssl-sessions stderr
  telnet-option tftp-blksize time-cond tls-max tls13-ciphers tlsauthtype tlspassword tlsuser trace
  trace-ascii trace-config unix-socket upload-file upload-flags url url-query user user-agent variable
  vlan-priority write-out
`));

const SHORT = {
  A: 'user-agent', b: 'cookie', c: 'cookie-jar', C: 'continue-at', d: 'data', D: 'dump-header',
  e: 'referer', E: 'cert', F: 'form', H: 'header', K: 'config', m: 'max-time', o: 'output', P: 'ftp-port',
  Q: 'quote', r: 'range', t: 'telnet-option', T: 'upload-file', u: 'user', U: 'proxy-user', w: 'write-out',
  x: 'proxy', X: 'request', y: 'speed-time', Y: 'speed-limit', z: 'time-cond',
  0: 'http1.0', 1: 'tlsv1', 2: 'sslv2', 3: 'sslv3', 4: 'ipv4', 6: 'ipv6', a: 'append', B: 'use-ascii',
  f: 'fail', g: 'globoff', G: 'get', h: 'help', i: 'include', I: 'head', j: 'junk-session-cookies',
  J: 'remote-header-name', k: 'insecure', l: 'list-only', L: 'location', M: 'manual', n: 'netrc',
  N: 'no-buffer', O: 'remote-name', p: 'proxytunnel', q: 'disable', R: 'remote-time', s: 'silent',
  S: 'show-error', v: 'verbose', V: 'version', Z: 'parallel', '#': 'progress-bar', ':': 'next',
};

// Output, progress, retries, phase time-outs, TLS tuning, other protocols, options that only
// matter after a redirect or to a proxy: nothing a server sees in one request changes.
const IGNORED = new Set(words(`
  alt-svc append basic ca-native cert-status ciphers compressed-ssh connect-timeout cookie-jar
  create-dirs create-file-mode crlf curves delegation disable disable-eprt disable-epsv
  disallow-username-in-url dns-interface dns-ipv4-addr dns-ipv6-addr doh-cert-status doh-insecure
  doh-url dump-header ech egd-file engine etag-save expect100-timeout fail fail-early
  fail-with-body false-start ftp-account ftp-alternative-to-user ftp-create-dirs ftp-method ftp-pasv
  ftp-port ftp-pret ftp-skip-pasv-ip ftp-ssl-ccc ftp-ssl-ccc-mode ftp-ssl-control globoff
  happy-eyeballs-timeout-ms help hostpubmd5 hostpubsha256 hsts ignore-content-length include ip-tos
  ipfs-gateway ipv4 ipv6 keepalive-cnt keepalive-time knownhosts krb libcurl limit-rate list-only
  local-port login-options mail-auth mail-from mail-rcpt mail-rcpt-allowfails manual max-filesize
  metalink mptcp no-alpn no-buffer no-clobber no-keepalive no-npn no-progress-meter
  no-sessionid output output-dir parallel parallel-immediate parallel-max pass pinnedpubkey
  progress-bar proto proto-redir proxy-anyauth proxy-basic proxy-cacert proxy-capath
  proxy-cert proxy-cert-type proxy-ciphers proxy-crlfile proxy-digest proxy-header proxy-http2
  proxy-insecure proxy-key proxy-key-type proxy-negotiate proxy-ntlm proxy-pass proxy-pinnedpubkey
  proxy-service-name proxy-ssl-allow-beast proxy-ssl-auto-client-cert proxy-tls13-ciphers
  proxy-tlsauthtype proxy-tlspassword proxy-tlsuser proxy-tlsv1 pubkey quote random-file rate raw
  remote-header-name remote-name remote-name-all remote-time remove-on-error retry retry-all-errors
  retry-connrefused retry-delay retry-max-time sasl-authzid sasl-ir service-name show-error sigalgs
  silent skip-existing socks5-basic socks5-gssapi socks5-gssapi-nec socks5-gssapi-service speed-limit
  speed-time ssl ssl-allow-beast ssl-auto-client-cert ssl-no-revoke ssl-reqd ssl-revoke-best-effort
  ssl-sessions sslv2 sslv3 stderr styled-output suppress-connect-headers tcp-fastopen tcp-nodelay
  telnet-option tftp-blksize tftp-no-options tls-max tls13-ciphers tlsauthtype tlspassword tlsuser
  tlsv1 tlsv1.0 tlsv1.1 tlsv1.2 tlsv1.3 trace trace-ascii trace-config trace-ids trace-time
  upload-flags use-ascii verbose version vlan-priority write-out xattr
`));

const PROXY = "proxies are Quib's settings, not a request's";
const CERTIFICATES = "certificates and certificate authorities are Quib's settings, not a request's";

// What a request record cannot hold, by option.
const NOT_CARRIED = {
  'http1.0': 'Quib speaks HTTP/1.1 or HTTP/2, not HTTP/1.0 (--http1.0)',
  http3: 'Quib does not speak HTTP/3 (--http3)',
  'http3-only': 'Quib does not speak HTTP/3 (--http3-only)',
  proxy: `${PROXY} (--proxy)`,
  'proxy-user': `${PROXY} (--proxy-user)`,
  'proxy1.0': `${PROXY} (--proxy1.0)`,
  preproxy: `${PROXY} (--preproxy)`,
  proxytunnel: `${PROXY} (--proxytunnel)`,
  noproxy: `${PROXY} (--noproxy)`,
  socks4: `${PROXY} (--socks4)`,
  socks4a: `${PROXY} (--socks4a)`,
  socks5: `${PROXY} (--socks5)`,
  'socks5-hostname': `${PROXY} (--socks5-hostname)`,
  cert: `${CERTIFICATES} (--cert)`,
  key: `${CERTIFICATES} (--key)`,
  'cert-type': `${CERTIFICATES} (--cert-type)`,
  'key-type': `${CERTIFICATES} (--key-type)`,
  cacert: `${CERTIFICATES} (--cacert)`,
  capath: `${CERTIFICATES} (--capath)`,
  crlfile: `${CERTIFICATES} (--crlfile)`,
  resolve: 'Quib resolves host names itself (--resolve)',
  'connect-to': 'Quib connects to the host of the URL (--connect-to)',
  'unix-socket': 'Quib does not send over a Unix socket (--unix-socket)',
  'abstract-unix-socket': 'Quib does not send over a Unix socket (--abstract-unix-socket)',
  interface: 'Quib does not choose the network interface (--interface)',
  'dns-servers': 'Quib resolves host names itself (--dns-servers)',
  digest: 'Quib has no Digest authentication: the user and password are not used (--digest)',
  ntlm: 'Quib has no NTLM authentication: the user and password are not used (--ntlm)',
  'ntlm-wb': 'Quib has no NTLM authentication: the user and password are not used (--ntlm-wb)',
  negotiate: 'Quib has no Negotiate authentication: the user and password are not used (--negotiate)',
  'aws-sigv4': 'Quib does not sign requests for AWS: the user and password are not used (--aws-sigv4)',
  config: 'a config file is not read (--config)',
  netrc: 'credentials are not read from .netrc (--netrc)',
  'netrc-file': 'credentials are not read from a netrc file (--netrc-file)',
  'netrc-optional': 'credentials are not read from .netrc (--netrc-optional)',
  'time-cond': 'no If-Modified-Since or If-Unmodified-Since header is made (--time-cond)',
  'continue-at': 'no Range header is made to resume a transfer (--continue-at)',
  'tr-encoding': 'Quib does not ask for a compressed transfer encoding (--tr-encoding)',
  'request-target': 'the request target is the path of the URL (--request-target)',
  'path-as-is': 'Quib removes /./ and /../ from the path (--path-as-is)',
  'haproxy-protocol': 'no PROXY protocol header is sent (--haproxy-protocol)',
  'haproxy-clientip': 'no PROXY protocol header is sent (--haproxy-clientip)',
  'form-escape': 'form field names are escaped with percent signs, not backslashes (--form-escape)',
  variable: 'variables are not expanded (--variable)',
  'location-trusted': 'credentials are not sent on to other hosts after a redirect (--location-trusted)',
  anyauth: 'Quib sends Basic authentication at once, without asking the server first (--anyauth)',
};

module.exports = { VALUE_OPTIONS, SHORT, IGNORED, NOT_CARRIED };
