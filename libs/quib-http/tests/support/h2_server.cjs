// HTTP/2 for the HTTP client tests: over TLS (ALPN "h2" only), in clear text from the first byte
// with the argument "plain", or over TLS speaking both with "prefers-http1": HTTP/1.1 when the
// client offers it, HTTP/2 when it offers "h2" alone. Prints its port, then serves.
const http = require('node:http');
const http2 = require('node:http2');
const fs = require('node:fs');
const tls = require('node:tls');
// Heads of a few MiB may go out (Node's own default stops at 64 KiB).
const limits = { maxSendHeaderBlockLength: 4 * 1024 * 1024 };
const mode = process.argv[4];
const tlsFiles = () => ({ key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3]) });
const h2 = mode === 'tls' ? http2.createSecureServer({ ...limits, ...tlsFiles(), allowHTTP1: false })
                          : http2.createServer(limits);
h2.on('stream', (stream, headers) => {
  const head = { ':status': 200, 'content-type': 'text/plain', 'x-proto': 'h2', 'x-method': headers[':method'] };
  // /head/N: fields of 1,000 bytes each (name and value) up to about N bytes of head.
  const fields = /^\/head\/(\d+)$/.exec(headers[':path']);
  if (fields) for (let i = 0; (i + 1) * 1000 <= Number(fields[1]); i++) head[`x-f${i}`] = `${i}`.padEnd(1000 - `x-f${i}`.length, 'v');
  // /odd: values as bytes (Node writes a string's characters as Latin-1 bytes).
  if (headers[':path'] === '/odd') Object.assign(head, { 'x-utf8': 'caf\xc3\xa9', 'x-latin': '\xff\xfe', 'x-tab': 'a\tb c' });
  // /field/N: one field "x-big" of N bytes ("a" is 5 bits in HPACK's code, so it stays far
  // below nghttp2's 64 KiB for one string as it is sent).
  const one = /^\/field\/(\d+)$/.exec(headers[':path']);
  if (one) head['x-big'] = 'a'.repeat(Number(one[1]));
  stream.respond(head);
  const big = /^\/big\/(\d+)$/.exec(headers[':path']);
  stream.end(big ? Buffer.alloc(Number(big[1]), 'x') : 'hello over h2');
});
let server = h2;
if (mode === 'prefers-http1') {
  const h1 = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/plain', 'x-proto': 'http/1.1' });
    response.end('hello over http/1.1');
  });
  const pick = ({ protocols }) => (protocols.includes('http/1.1') ? 'http/1.1' : protocols.find((p) => p === 'h2'));
  server = tls.createServer({ ...tlsFiles(), ALPNCallback: pick });
  server.on('secureConnection', (socket) => (socket.alpnProtocol === 'h2' ? h2 : h1).emit('connection', socket));
}
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
