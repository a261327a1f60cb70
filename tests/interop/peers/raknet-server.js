// A RakNet server from jsp-raknet on 127.0.0.1, answering unconnected pings like a Bedrock server.
//   node raknet-server.js PORT     (0 picks a free port)
// Prints "READY <port>" once it listens.
'use strict'

const { Server } = require('jsp-raknet')
const ServerName = require('jsp-raknet/js/utils/ServerName').default

const HOST = '127.0.0.1'

async function main () {
  const name = new ServerName()
  name.motd = 'velmora interop server'
  name.name = 'Bedrock level'
  name.protocol = 766
  name.version = '1.21.50'
  name.gamemode = 'Survival'
  const server = new Server(HOST, Number(process.argv[2] || 0), name)
  await server.listen()
  console.log(`READY ${server.socket.address().port}`)
}

main().catch(err => {
  console.error(`raknet server failed: ${err.message}`)
  process.exit(1)
})
