// A small Edge written on quic-go, a QUIC implementation that shares no code with ours. It accepts
// one agent, authenticates it, hands out a Java and a Bedrock tunnel and then plays players:
// concurrent TCP players as streams that must come back byte for byte, and UDP players as
// datagrams that must be answered, optionally over a path that loses packets. It prints one line
// per finished check and exits 0 only when every check passed, so the agent's QUIC, TLS and wire
// formats are held against a foreign peer. With -relay it is the bench's Edge instead (relay.go).
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/json"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	mathrand "math/rand"
	"net"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	javaTunnel    = 1
	bedrockTunnel = 2
)

var (
	caOut       = flag.String("ca-out", "", "where to write the CA certificate (PEM) the agent trusts")
	token       = flag.String("token", "", "the agent token to accept")
	javaPort    = flag.Int("java-port", 0, "local port of the Java tunnel's server (a TCP echo server)")
	bedrockPort = flag.Int("bedrock-port", 0, "local port of the Bedrock tunnel's server (a UDP echo server)")
	streams     = flag.Int("streams", 20, "concurrent TCP players")
	streamBytes = flag.Int("stream-bytes", 1<<20, "bytes each TCP player sends and expects back")
	timeout     = flag.Duration("timeout", 60*time.Second, "time for the whole exchange")
	loss        = flag.Float64("loss", 0, "share of UDP packets dropped, in each direction")
	relay       = flag.String("relay", "", "relay players for the bench with this Edge configuration (relay.go) instead of the checks")
)

// lossyConn drops a share of the packets it receives and of those it is asked to send.
type lossyConn struct {
	net.PacketConn
	share float64
}

func (c *lossyConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.PacketConn.ReadFrom(p)
		if err != nil || mathrand.Float64() >= c.share {
			return n, addr, err
		}
	}
}

func (c *lossyConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if mathrand.Float64() < c.share {
		return len(p), nil
	}
	return c.PacketConn.WriteTo(p, addr)
}

func fail(format string, args ...any) {
	fmt.Printf("FAIL "+format+"\n", args...)
	os.Exit(1)
}

// identity makes a CA and a certificate for "localhost" signed by it, and writes the CA's PEM.
func identity() tls.Certificate {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("ca key: %v", err)
	}
	now := time.Now()
	caTemplate := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "quic-go test CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		fail("ca certificate: %v", err)
	}
	ca, _ := x509.ParseCertificate(caDER)
	leafKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("leaf key: %v", err)
	}
	leafTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: "localhost"},
		DNSNames:     []string{"localhost"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leafTemplate, ca, &leafKey.PublicKey, caKey)
	if err != nil {
		fail("leaf certificate: %v", err)
	}
	if err := os.WriteFile(*caOut, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER}), 0o644); err != nil {
		fail("write CA: %v", err)
	}
	return tls.Certificate{Certificate: [][]byte{leafDER, caDER}, PrivateKey: leafKey}
}

func readFrame(r io.Reader) (map[string]any, []byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, nil, fmt.Errorf("control stream: %w", err)
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n == 0 || n > 1<<20 {
		return nil, nil, fmt.Errorf("control frame length %d", n)
	}
	text := make([]byte, n)
	if _, err := io.ReadFull(r, text); err != nil {
		return nil, nil, fmt.Errorf("control stream: %w", err)
	}
	var frame map[string]any
	if err := json.Unmarshal(text, &frame); err != nil {
		return nil, nil, fmt.Errorf("control frame %q: %w", text, err)
	}
	return frame, text, nil
}

// mustReadFrame is readFrame for the steps that cannot go on without the frame.
func mustReadFrame(r io.Reader) (map[string]any, []byte) {
	frame, text, err := readFrame(r)
	if err != nil {
		fail("%v", err)
	}
	return frame, text
}

func writeFrame(w io.Writer, frame any) {
	text, err := json.Marshal(frame)
	if err != nil {
		fail("encode: %v", err)
	}
	out := binary.BigEndian.AppendUint32(nil, uint32(len(text)))
	if _, err := w.Write(append(out, text...)); err != nil {
		fail("control stream write: %v", err)
	}
}

func tunnel(id int, protocol string, port int) map[string]any {
	return map[string]any{"tunnel_id": id, "protocol": protocol, "local_port": port,
		"public_host": "play.example.test", "public_port": 25565 + id, "proxy_protocol_v2": false}
}

// pattern is the byte sequence player i sends: distinct per player, so crossed streams show.
func pattern(i, n int) []byte {
	out := make([]byte, n)
	x := uint32(i*2654435761 + 1)
	for k := range out {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		out[k] = byte(x)
	}
	return out
}

// player relays one TCP player: header with the first bytes, the rest, then FIN; the echo server
// sends everything back and closes, which the agent turns into the stream's end.
func player(ctx context.Context, conn quic.Connection, i int) error {
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("open: %w", err)
	}
	sent := pattern(i, *streamBytes)
	header := []byte{0x59, 0x50, 0, 0, 0, javaTunnel, 4, 203, 0, 113, 7, byte((1000 + i) >> 8), byte(1000 + i), 0}
	writeErr := make(chan error, 1)
	go func() {
		first := 100
		if first > len(sent) {
			first = len(sent)
		}
		if _, err := s.Write(append(header, sent[:first]...)); err != nil {
			writeErr <- err
			return
		}
		for off := first; off < len(sent); off += 16384 {
			end := off + 16384
			if end > len(sent) {
				end = len(sent)
			}
			if _, err := s.Write(sent[off:end]); err != nil {
				writeErr <- err
				return
			}
		}
		writeErr <- s.Close()
	}()
	got, err := io.ReadAll(s)
	if err != nil {
		return fmt.Errorf("read after %d bytes: %w", len(got), err)
	}
	if err := <-writeErr; err != nil {
		return fmt.Errorf("write: %w", err)
	}
	if !bytes.Equal(got, sent) {
		return fmt.Errorf("got %d bytes back, sent %d, contents differ", len(got), len(sent))
	}
	return nil
}

func datagram(tunnelID, session uint32, payload []byte) []byte {
	out := binary.BigEndian.AppendUint32(nil, tunnelID)
	out = binary.BigEndian.AppendUint32(out, session)
	return append(out, payload...)
}

func main() {
	flag.Parse()
	if *relay != "" {
		runRelay(*relay)
		return
	}
	cert := identity()
	ctx, cancel := context.WithTimeout(context.Background(), *timeout)
	defer cancel()

	// No NextProtos: the agent offers no ALPN.
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	udp, err := net.ListenPacket("udp4", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	var packets net.PacketConn = udp
	if *loss > 0 {
		mathrand.Seed(time.Now().UnixNano())
		packets = &lossyConn{PacketConn: udp, share: *loss}
	}
	ln, err := quic.Listen(packets, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 45 * time.Second})
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("LISTENING %d\n", udp.LocalAddr().(*net.UDPAddr).Port)

	conn, err := ln.Accept(ctx)
	if err != nil {
		fail("accept: %v", err)
	}
	control, err := conn.AcceptStream(ctx)
	if err != nil {
		fail("control stream: %v", err)
	}
	auth, text := mustReadFrame(control)
	if auth["type"] != "auth" || auth["token"] != *token || auth["agent_version"] == nil {
		fail("first frame %s", text)
	}
	writeFrame(control, map[string]any{"type": "auth_ok", "edge_node_id": "quic-go-edge",
		"tunnels": []any{tunnel(javaTunnel, "minecraft_java", *javaPort), tunnel(bedrockTunnel, "minecraft_bedrock", *bedrockPort)}})
	ping, text := mustReadFrame(control)
	if ping["type"] != "ping" {
		fail("expected a ping, got %s", text)
	}
	writeFrame(control, map[string]any{"type": "pong", "ts_ms": ping["ts_ms"]})
	fmt.Println("AUTH ok")

	// Later frames are read in the background until the connection closes at the end.
	reports := make(chan map[string]any, 16)
	go func() {
		for {
			frame, _, err := readFrame(control)
			if err != nil {
				return
			}
			if frame["type"] == "probe_report" {
				reports <- frame
			}
		}
	}()

	results := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		go func(i int) { results <- player(ctx, conn, i) }(i)
	}
	for i := 0; i < *streams; i++ {
		if err := <-results; err != nil {
			fail("tcp player: %v", err)
		}
	}
	fmt.Println("STREAMS ok")

	// Two UDP players of one tunnel, one of them near the largest datagram quic-go takes.
	answers := make(chan []byte, 64)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			answers <- m
		}
	}()
	want := map[string]bool{}
	var sends [][]byte
	for session, size := range map[uint32]int{7: 20, 8: 1100} {
		payload := pattern(int(session), size)
		frame := datagram(bedrockTunnel, session, payload)
		want[string(frame)] = true
		sends = append(sends, frame)
	}
	for len(want) > 0 {
		for _, frame := range sends {
			if want[string(frame)] {
				if err := conn.SendMessage(frame); err != nil {
					fail("send datagram: %v", err)
				}
			}
		}
		select {
		case m := <-answers:
			delete(want, string(m))
		case <-time.After(300 * time.Millisecond):
		case <-ctx.Done():
			fail("datagrams: %d of 2 not answered", len(want))
		}
	}
	fmt.Println("DATAGRAMS ok")

	seen := map[float64]bool{}
	for len(seen) < 2 {
		select {
		case r := <-reports:
			id, _ := r["tunnel_id"].(float64)
			if _, ok := r["ok"].(bool); !ok || (id != javaTunnel && id != bedrockTunnel) {
				fail("probe report %v", r)
			}
			seen[id] = true
		case <-ctx.Done():
			fail("probe reports: %d of 2 tunnels reported", len(seen))
		}
	}
	fmt.Println("PROBES ok")
	_ = conn.CloseWithError(0, "done")
	if errors.Is(ctx.Err(), context.DeadlineExceeded) {
		fail("out of time")
	}
	fmt.Println("DONE")
}
