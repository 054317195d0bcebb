// HTTP/2 over TLS (ALPN "h2" only) for the HTTP client tests. Prints its port, then serves.
const http2 = require('node:http2');
const fs = require('node:fs');
const [key, cert] = [fs.readFileSync(process.argv[2]), fs.readFileSync(process.argv[3])];
const server = http2.createSecureServer({ key, cert, allowHTTP1: false });
server.on('stream', (stream, headers) => {
  stream.respond({ ':status': 200, 'content-type': 'text/plain', 'x-proto': 'h2',
                   'x-method': headers[':method'] });
  const big = /^\/big\/(\d+)$/.exec(headers[':path']);
  stream.end(big ? Buffer.alloc(Number(big[1]), 'x') : 'hello over h2');
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
