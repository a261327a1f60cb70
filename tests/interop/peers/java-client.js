// A Minecraft Java Edition player from minecraft-protocol: a status ping, then an offline-mode
// login that goes on until the client is in the play state.
//   node java-client.js HOST PORT [USERNAME]
// Prints "PING <description>" and "JOINED <username>"; exits 0 once joined, 1 on any failure or
// after 20 s.
'use strict'

const mc = require('minecraft-protocol')

const [host, portText, username = 'velmora_player'] = process.argv.slice(2)
const port = Number(portText)
const VERSION = '1.21.1'

function fail (what, err) {
  console.error(`${what} failed: ${err && err.message ? err.message : err}`)
  process.exit(1)
}

setTimeout(() => fail('player', new Error('no join within 20 s')), 20000).unref()

async function main () {
  const status = await mc.ping({ host, port, version: VERSION })
  const description = typeof status.description === 'string' ? status.description : (status.description.text || JSON.stringify(status.description))
  console.log(`PING ${description}`)

  const client = mc.createClient({ host, port, username, auth: 'offline', version: VERSION, hideErrors: true })
  client.on('error', err => fail('login', err))
  client.on('end', reason => fail('login', new Error(`connection ended: ${reason}`)))
  client.on('playerJoin', () => {
    console.log(`JOINED ${username}`)
    client.removeAllListeners('end')
    client.end()
    setTimeout(() => process.exit(0), 100)
  })
}

main().catch(err => fail('ping', err))
