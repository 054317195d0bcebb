// HTTP/2 for the HTTP client tests: over TLS (ALPN "h2" only), or in clear text from the first
// byte with the argument "plain". Prints its port, then serves.
const http2 = require('node:http2');
const fs = require('node:fs');
const server = process.argv[4] === 'plain'
  ? http2.createServer()
  : http2.createSecureServer({ key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3]),
                               allowHTTP1: false });
server.on('stream', (stream, headers) => {
  stream.respond({ ':status': 200, 'content-type': 'text/plain', 'x-proto': 'h2',
                   'x-method': headers[':method'] });
  const big = /^\/big\/(\d+)$/.exec(headers[':path']);
  stream.end(big ? Buffer.alloc(Number(big[1]), 'x') : 'hello over h2');
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
