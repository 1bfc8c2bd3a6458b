// WebSocket test peer over the node "ws" server. Listens on 127.0.0.1, on a port the system
// chooses, and prints "PORT <n>" once it listens. Each request path is one scenario:
//   /echo        sends every message back as it came (text or binary)
//   /ping        pings with "ping-payload"; answers the pong with the text "pong:<payload>"
//   /close1001   closes with 1001 "going away"
//   /drop        ends the TCP connection right after the upgrade, without a close frame
//   /fragmented  sends "Hello, fragmented world" in three fragments with a ping between them
//   /burst       sends the texts "0" to "999" at once
//   /refuse      answers the upgrade with 404 Not Found
//   /silent      never answers the upgrade
// Usage: node ws_peer.js [--tls <certificate.pem> <key.pem>]
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const server = args[0] === '--tls'
  ? https.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) })
  : http.createServer();
server.on('request', (request, response) => { response.writeHead(404); response.end(); });
server.on('tlsClientError', () => {});

const wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024, perMessageDeflate: false });

function serve(ws, path) {
  ws.on('error', () => {});
  switch (path) {
    case '/echo':
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/ping':
      ws.on('pong', (data) => ws.send('pong:' + data.toString()));
      ws.ping('ping-payload');
      break;
    case '/close1001':
      ws.close(1001, 'going away');
      break;
    case '/drop':
      ws._socket.end();
      break;
    case '/fragmented':
      ws.send('Hello, ', { fin: false });
      ws.ping('between');
      ws.send('fragmented ', { fin: false });
      ws.send('world', { fin: true });
      break;
    case '/burst':
      for (let i = 0; i < 1000; i++) ws.send(String(i));
      break;
    default:
      ws.close(1008, 'unknown scenario');
  }
}

server.on('upgrade', (request, socket, head) => {
  socket.on('error', () => {});
  const path = request.url.split('?')[0];
  if (path === '/refuse') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found');
    return;
  }
  if (path === '/silent') return;
  wss.handleUpgrade(request, socket, head, (ws) => serve(ws, path));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
