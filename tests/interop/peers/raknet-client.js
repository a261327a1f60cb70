// A Bedrock-style RakNet client from jsp-raknet: an unconnected ping, then a connection handshake.
//   node raknet-client.js HOST PORT
// Prints "PONG <server name>" and "CONNECTED"; exits 0 once connected, 1 on failure or after 20 s.
'use strict'

const { Client } = require('jsp-raknet')

const [host, portText] = process.argv.slice(2)
const port = Number(portText)

// The client pads "open connection request 1" to its MTU; a tunnel carries at most 1350 payload
// bytes per datagram, so start below that instead of waiting for the client's own fallback.
const MTU = 1300

function fail (err) {
  console.error(`raknet client failed: ${err && err.message ? err.message : err}`)
  process.exit(1)
}

setTimeout(() => fail(new Error('no connection within 20 s')), 20000).unref()

const client = new Client(host, port)
client.mtuSize = MTU
client.on('error', fail)
client.ping(serverName => {
  console.log(`PONG ${serverName}`)
  client.on('connected', () => {
    console.log('CONNECTED')
    client.close('done')
    setTimeout(() => process.exit(0), 200)
  })
  client.connect().catch(fail)
})
