// WebSocket test client over the node "ws" client, for tests of the listening side. Connects to
// the URL and prints one line per event: "OPEN"; "TEXT <text>" and "BINARY <hex>" for each
// message received; "CLOSE <code>" (then exits 0); "ERROR <message>" (then exits 1).
// It sends the texts "<name>-0" to "<name>-<count-1>", each once the echo of the one before has
// come, with a pause of 20 ms between them, and then one binary message of the bytes of <name>.
// Usage: node ws_client.js <url> <name> <count> [--ca <certificate.pem> <server name>]
'use strict';

const fs = require('fs');
const WebSocket = require('ws');

const [url, name, countText, caFlag, caFile, serverName] = process.argv.slice(2);
const count = Number(countText);
const options = { perMessageDeflate: false };
if (caFlag === '--ca') {
  options.ca = fs.readFileSync(caFile);
  options.servername = serverName;
}

const ws = new WebSocket(url, options);
let sent = 0;
const print = (line) => process.stdout.write(line + '\n');
const sendNext = () => {
  if (sent < count) {
    ws.send(name + '-' + sent++);
  } else if (sent === count) {
    sent++;
    ws.send(Buffer.from(name), { binary: true });
  }
};

ws.on('open', () => {
  print('OPEN');
  sendNext();
});
ws.on('message', (data, isBinary) => {
  print(isBinary ? 'BINARY ' + Buffer.from(data).toString('hex') : 'TEXT ' + data.toString());
  setTimeout(sendNext, 20);
});
ws.on('close', (code) => {
  print('CLOSE ' + code);
  process.exit(0);
});
ws.on('error', (error) => {
  print('ERROR ' + error.message);
  process.exit(1);
});
