// A Minecraft Java Edition server from minecraft-protocol, offline mode, on 127.0.0.1.
//   node java-status-server.js PORT     (0 picks a free port)
// Prints "READY <port>" once it listens.
'use strict'

const net = require('net')
const mc = require('minecraft-protocol')

const HOST = '127.0.0.1'

// minecraft-protocol takes port 0 for its default 25565, so a free port is found here first.
function freePort () {
  return new Promise((resolve, reject) => {
    const probe = net.createServer()
    probe.once('error', reject)
    probe.listen(0, HOST, () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

async function start (requested, attemptsLeft) {
  const port = requested || await freePort()
  const server = mc.createServer({
    'online-mode': false,
    host: HOST,
    port,
    version: '1.21.1',
    motd: 'velmora interop server',
    hideErrors: true
  })
  // A client that disappears mid-exchange must not end the server.
  server.on('connection', client => client.on('error', () => {}))
  server.on('listening', () => console.log(`READY ${port}`))
  server.on('error', err => {
    if (err.code === 'EADDRINUSE' && !requested && attemptsLeft > 0) {
      start(requested, attemptsLeft - 1)
      return
    }
    console.error(`java status server failed: ${err.message}`)
    process.exit(1)
  })
}

start(Number(process.argv[2] || 0), 5)
