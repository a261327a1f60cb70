// Relay mode (-relay CONFIG): the same Edge as a long-running relay for the bench, in place of
// the local Edge. It reads the local Edge's configuration file (the QUIC listen address, the
// accepted tokens and the tunnels, each with the loopback address where players connect), serves
// the agents that dial it, and relays every player that connects to a tunnel's address: a TCP
// player as a bidirectional stream that starts with the stream header, a UDP flow as datagrams
// framed with the tunnel and a session number per player address. Runs until it is killed.
package main

import (
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type relayTunnel struct {
	TunnelID   uint32 `json:"tunnel_id"`
	Protocol   string `json:"protocol"`
	LocalPort  int    `json:"local_port"`
	PublicHost string `json:"public_host"`
	PublicPort int    `json:"public_port"`
	Listen     string `json:"listen"`
}

type relayConfig struct {
	Listen  string        `json:"listen"`
	Tokens  []string      `json:"tokens"`
	Tunnels []relayTunnel `json:"tunnels"`
}

// current is the connection of the agent last authenticated; players go to it.
type current struct {
	mu   sync.Mutex
	conn quic.Connection
}

func (c *current) get() quic.Connection {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.conn
}

func (c *current) set(conn quic.Connection) {
	c.mu.Lock()
	c.conn = conn
	c.mu.Unlock()
}

func runRelay(path string) {
	text, err := os.ReadFile(path)
	if err != nil {
		fail("relay configuration: %v", err)
	}
	var config relayConfig
	if err := json.Unmarshal(text, &config); err != nil {
		fail("relay configuration %s: %v", path, err)
	}
	cert := identity()
	// No NextProtos: the agent offers no ALPN.
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	udp, err := net.ListenPacket("udp4", config.Listen)
	if err != nil {
		fail("listen %s: %v", config.Listen, err)
	}
	ln, err := quic.Listen(udp, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 45 * time.Second, KeepAlivePeriod: 15 * time.Second})
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("LISTENING %d\n", udp.LocalAddr().(*net.UDPAddr).Port)
	agent := &current{}
	sessions := &udpSessions{byAddr: map[string]uint32{}, byID: map[uint32]udpPeer{}}
	for _, t := range config.Tunnels {
		switch t.Protocol {
		case "minecraft_java":
			go serveJava(t, agent)
		case "minecraft_bedrock":
			go serveBedrock(t, agent, sessions)
		default:
			fail("tunnel %d: protocol %q", t.TunnelID, t.Protocol)
		}
	}
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		go serveAgent(conn, config, agent, sessions)
	}
}

// serveAgent authenticates one agent, makes it the one players go to, answers its pings and
// passes its datagrams back to the UDP players.
func serveAgent(conn quic.Connection, config relayConfig, agent *current, sessions *udpSessions) {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	control, err := conn.AcceptStream(ctx)
	cancel()
	if err != nil {
		_ = conn.CloseWithError(1, "no control stream")
		return
	}
	auth, _, err := readFrame(control)
	if err != nil || auth["type"] != "auth" || !accepted(config.Tokens, auth["token"]) {
		_ = conn.CloseWithError(1, "authentication failed")
		return
	}
	var tunnels []any
	for _, t := range config.Tunnels {
		tunnels = append(tunnels, map[string]any{"tunnel_id": t.TunnelID, "protocol": t.Protocol, "local_port": t.LocalPort,
			"public_host": t.PublicHost, "public_port": t.PublicPort, "proxy_protocol_v2": false})
	}
	writeFrame(control, map[string]any{"type": "auth_ok", "edge_node_id": "quic-go-edge", "tunnels": tunnels})
	agent.set(conn)
	fmt.Println("AGENT authenticated")
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			sessions.answer(m)
		}
	}()
	for {
		frame, _, err := readFrame(control)
		if err != nil {
			return
		}
		if frame["type"] == "ping" {
			writeFrame(control, map[string]any{"type": "pong", "ts_ms": frame["ts_ms"]})
		}
	}
}

func accepted(tokens []string, token any) bool {
	for _, t := range tokens {
		if t == token {
			return true
		}
	}
	return false
}

func serveJava(t relayTunnel, agent *current) {
	ln, err := net.Listen("tcp4", t.Listen)
	if err != nil {
		fail("tunnel %d: listen %s: %v", t.TunnelID, t.Listen, err)
	}
	fmt.Printf("tunnel listening %d %s\n", t.TunnelID, t.Listen)
	for {
		player, err := ln.Accept()
		if err != nil {
			fail("tunnel %d: accept: %v", t.TunnelID, err)
		}
		go relayPlayer(player.(*net.TCPConn), t.TunnelID, agent)
	}
}

// relayPlayer joins one TCP player to a new stream of the agent's connection, both ways, each
// direction's end passed on as the other's.
func relayPlayer(player *net.TCPConn, tunnelID uint32, agent *current) {
	defer player.Close()
	conn := agent.get()
	if conn == nil {
		return
	}
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return
	}
	from := player.RemoteAddr().(*net.TCPAddr)
	header := []byte{0x59, 0x50}
	header = binary.BigEndian.AppendUint32(header, tunnelID)
	header = append(header, 4)
	header = append(header, from.IP.To4()...)
	header = binary.BigEndian.AppendUint16(header, uint16(from.Port))
	header = append(header, 0)
	if _, err := s.Write(header); err != nil {
		s.CancelRead(0)
		return
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		if _, err := io.Copy(player, s); err != nil {
			s.CancelRead(0)
		}
		_ = player.CloseWrite()
	}()
	if _, err := io.Copy(s, player); err != nil {
		s.CancelWrite(0)
	} else {
		_ = s.Close()
	}
	<-done
}

type udpPeer struct {
	socket net.PacketConn
	addr   net.Addr
}

// udpSessions numbers the UDP players by their address: the agent answers with the number.
type udpSessions struct {
	mu     sync.Mutex
	next   uint32
	byAddr map[string]uint32
	byID   map[uint32]udpPeer
}

func (u *udpSessions) session(socket net.PacketConn, addr net.Addr) uint32 {
	u.mu.Lock()
	defer u.mu.Unlock()
	key := addr.String()
	if id, ok := u.byAddr[key]; ok {
		return id
	}
	u.next++
	u.byAddr[key] = u.next
	u.byID[u.next] = udpPeer{socket, addr}
	return u.next
}

func (u *udpSessions) answer(m []byte) {
	if len(m) < 8 {
		return
	}
	u.mu.Lock()
	peer, ok := u.byID[binary.BigEndian.Uint32(m[4:8])]
	u.mu.Unlock()
	if ok {
		_, _ = peer.socket.WriteTo(m[8:], peer.addr)
	}
}

func serveBedrock(t relayTunnel, agent *current, sessions *udpSessions) {
	socket, err := net.ListenPacket("udp4", t.Listen)
	if err != nil {
		fail("tunnel %d: listen %s: %v", t.TunnelID, t.Listen, err)
	}
	fmt.Printf("tunnel listening %d %s\n", t.TunnelID, t.Listen)
	buf := make([]byte, 65536)
	for {
		n, addr, err := socket.ReadFrom(buf)
		if err != nil {
			fail("tunnel %d: read: %v", t.TunnelID, err)
		}
		conn := agent.get()
		if conn == nil {
			continue
		}
		frame := binary.BigEndian.AppendUint32(nil, t.TunnelID)
		frame = binary.BigEndian.AppendUint32(frame, sessions.session(socket, addr))
		// A datagram the connection cannot take now is lost, as on the internet.
		_ = conn.SendMessage(append(frame, buf[:n]...))
	}
}
