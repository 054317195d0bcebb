// HTTP/2 for the HTTP client tests: over TLS (ALPN "h2" only), or in clear text from the first
// byte with the argument "plain". Prints its port, then serves.
const http2 = require('node:http2');
const fs = require('node:fs');
// Heads of a few MiB may go out (Node's own default stops at 64 KiB).
const limits = { maxSendHeaderBlockLength: 4 * 1024 * 1024 };
const server = process.argv[4] === 'plain'
  ? http2.createServer(limits)
  : http2.createSecureServer({ ...limits, key: fs.readFileSync(process.argv[2]),
                               cert: fs.readFileSync(process.argv[3]), allowHTTP1: false });
server.on('stream', (stream, headers) => {
  const head = { ':status': 200, 'content-type': 'text/plain', 'x-proto': 'h2', 'x-method': headers[':method'] };
  // /head/N: fields of 1,000 bytes each (name and value) up to about N bytes of head.
  const fields = /^\/head\/(\d+)$/.exec(headers[':path']);
  if (fields) for (let i = 0; (i + 1) * 1000 <= Number(fields[1]); i++) head[`x-f${i}`] = `${i}`.padEnd(1000 - `x-f${i}`.length, 'v');
  // /odd: values as bytes (Node writes a string's characters as Latin-1 bytes).
  if (headers[':path'] === '/odd') Object.assign(head, { 'x-utf8': 'caf\xc3\xa9', 'x-latin': '\xff\xfe', 'x-tab': 'a\tb c' });
  stream.respond(head);
  const big = /^\/big\/(\d+)$/.exec(headers[':path']);
  stream.end(big ? Buffer.alloc(Number(big[1]), 'x') : 'hello over h2');
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
