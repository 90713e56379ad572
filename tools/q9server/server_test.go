package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/xtaci/smux"
)

const testDomain = "tunnel.test"

// writeTestPKI makes a CA and a leaf for testDomain, as the C++ tests do at run time.
func writeTestPKI(t *testing.T) (certFile, keyFile string, pool *x509.CertPool) {
	t.Helper()
	dir := t.TempDir()
	caKey, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	caTmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "q9 test CA"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		IsCA: true, BasicConstraintsValid: true, KeyUsage: x509.KeyUsageCertSign,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		t.Fatal(err)
	}
	ca, _ := x509.ParseCertificate(caDER)
	leafKey, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	leafTmpl := &x509.Certificate{
		SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: testDomain},
		DNSNames:  []string{testDomain},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leafTmpl, ca, &leafKey.PublicKey, caKey)
	if err != nil {
		t.Fatal(err)
	}
	keyDER, _ := x509.MarshalECPrivateKey(leafKey)
	certFile = filepath.Join(dir, "cert.pem")
	keyFile = filepath.Join(dir, "key.pem")
	os.WriteFile(certFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: leafDER}), 0o600)
	os.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER}), 0o600)
	pool = x509.NewCertPool()
	pool.AddCert(ca)
	return certFile, keyFile, pool
}

type fixture struct {
	srv  *Server
	addr string
	pool *x509.CertPool
}

func startServer(t *testing.T, mutate func(o *Options)) *fixture {
	t.Helper()
	cert, key, pool := writeTestPKI(t)
	o, err := parseFlags([]string{"-cert", cert, "-key", key, "-user", "dev:token", "-expired", "old:token",
		"-keepalive", "1s", "-keepalive-timeout", "5s"})
	if err != nil {
		t.Fatal(err)
	}
	if mutate != nil {
		mutate(o)
	}
	srv, err := Start(o)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(srv.Close)
	return &fixture{srv: srv, addr: srv.ListenAddrs()[0], pool: pool}
}

func (f *fixture) dial(sessionID, user, pass string) (*websocket.Conn, *http.Response, error) {
	d := websocket.Dialer{
		NetDial:           func(string, string) (net.Conn, error) { return net.Dial("tcp", f.addr) },
		TLSClientConfig:   &tls.Config{RootCAs: f.pool, ServerName: testDomain},
		EnableCompression: true, HandshakeTimeout: 5 * time.Second,
	}
	h := http.Header{}
	if sessionID != "" {
		h.Set("X-Q9-Session-ID", sessionID)
	}
	if user != "" {
		req, _ := http.NewRequest("GET", "/", nil)
		req.SetBasicAuth(user, pass)
		h.Set("Authorization", req.Header.Get("Authorization"))
	}
	return d.Dial("wss://"+testDomain+"/q9v3", h)
}

// multiConn is a minimal client side of a session: inbound messages of all paths merged in
// arrival order, each outbound frame whole in one message on the current path, which changes
// only when a write fails (frames of one stream spread over paths could overtake each other).
type multiConn struct {
	paths  []*websocket.Conn
	in     chan []byte
	cur    []byte
	wmu    sync.Mutex
	next   int
	mu     sync.Mutex
	frames map[uint32]map[int]bool // stream id -> paths its frames arrived on
	closed chan struct{}
	once   sync.Once
}

func newMultiConn(paths ...*websocket.Conn) *multiConn {
	m := &multiConn{in: make(chan []byte, 64), frames: map[uint32]map[int]bool{}, closed: make(chan struct{})}
	for _, p := range paths {
		m.add(p)
	}
	return m
}

func (m *multiConn) add(ws *websocket.Conn) {
	m.wmu.Lock()
	idx := len(m.paths)
	m.paths = append(m.paths, ws)
	m.wmu.Unlock()
	go func() {
		for {
			_, data, err := ws.ReadMessage()
			if err != nil {
				return
			}
			if len(data) >= 8 {
				sid := binary.LittleEndian.Uint32(data[4:8])
				m.mu.Lock()
				if m.frames[sid] == nil {
					m.frames[sid] = map[int]bool{}
				}
				m.frames[sid][idx] = true
				m.mu.Unlock()
			}
			select {
			case m.in <- data:
			case <-m.closed:
				return
			}
		}
	}()
}

func (m *multiConn) Read(b []byte) (int, error) {
	for len(m.cur) == 0 {
		select {
		case m.cur = <-m.in:
		case <-m.closed:
			return 0, io.EOF
		}
	}
	n := copy(b, m.cur)
	m.cur = m.cur[n:]
	return n, nil
}

func (m *multiConn) Write(b []byte) (int, error) {
	m.wmu.Lock()
	defer m.wmu.Unlock()
	for tries := 0; tries < len(m.paths); tries++ {
		ws := m.paths[m.next%len(m.paths)]
		if err := ws.WriteMessage(websocket.BinaryMessage, b); err == nil {
			return len(b), nil
		}
		m.next++
	}
	return 0, errors.New("no writable path")
}

func (m *multiConn) Close() error {
	m.once.Do(func() {
		close(m.closed)
		for _, p := range m.paths {
			p.Close()
		}
	})
	return nil
}

func newClient(t *testing.T, conn io.ReadWriteCloser) *smux.Session {
	cfg := smux.DefaultConfig()
	cfg.Version = 1
	cfg.KeepAliveInterval = time.Second
	cfg.KeepAliveTimeout = 5 * time.Second
	sess, err := smux.Client(conn, cfg)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { sess.Close() })
	return sess
}

// socksOpen opens a stream and runs greeting and request; it returns the reply code.
func socksOpen(t *testing.T, sess *smux.Session, cmd byte, dest string) (*smux.Stream, byte) {
	t.Helper()
	st, err := sess.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	host, portText, _ := net.SplitHostPort(dest)
	var port int
	fmt.Sscan(portText, &port)
	st.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := st.Write([]byte{5, 1, 0}); err != nil {
		t.Fatal(err)
	}
	choice := make([]byte, 2)
	if _, err := io.ReadFull(st, choice); err != nil {
		t.Fatal(err)
	}
	req := append([]byte{5, cmd, 0, 3, byte(len(host))}, host...)
	req = binary.BigEndian.AppendUint16(req, uint16(port))
	if _, err := st.Write(req); err != nil {
		t.Fatal(err)
	}
	head := make([]byte, 4)
	if _, err := io.ReadFull(st, head); err != nil {
		t.Fatal(err)
	}
	if _, err := readSocksAddr(st, head[3]); err != nil {
		t.Fatal(err)
	}
	st.SetDeadline(time.Time{})
	return st, head[1]
}

func echoServer(t *testing.T) string {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() { io.Copy(c, c); c.Close() }()
		}
	}()
	return ln.Addr().String()
}

// sourceServer sends data to every connection and closes it.
func sourceServer(t *testing.T, data []byte) string {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() { c.Write(data); c.Close() }()
		}
	}()
	return ln.Addr().String()
}

func randomBytes(n int) []byte {
	b := make([]byte, n)
	rand.Read(b)
	return b
}

func waitFor(t *testing.T, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(10 * time.Second)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("timed out waiting for %s", what)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func TestAuthStatuses(t *testing.T) {
	f := startServer(t, nil)
	cases := []struct {
		user, pass string
		status     int
	}{
		{"", "", 401}, {"dev", "wrong", 401}, {"nobody", "token", 401}, {"old", "token", 402}, {"dev", "token", 101},
	}
	for _, c := range cases {
		ws, resp, err := f.dial("0123456789abcdef", c.user, c.pass)
		if resp == nil || resp.StatusCode != c.status {
			t.Errorf("%s:%s: want %d, got %v (%v)", c.user, c.pass, c.status, resp, err)
		}
		if ws != nil {
			ws.Close()
		}
	}
	// The client sees the 101 before the server's handler counts the upgrade.
	waitFor(t, "the upgrade to be counted", func() bool { return f.srv.Stats().Upgrades >= 1 })
	st := f.srv.Stats()
	if st.Refused401 != 3 || st.Refused402 != 1 || st.Upgrades != 1 {
		t.Errorf("counters: %+v", st)
	}
}

func TestConnectEchoAndRefusal(t *testing.T) {
	echo := echoServer(t)
	f := startServer(t, func(o *Options) { o.Refuse = map[string]byte{"127.0.0.1:9": 5} })
	ws, _, err := f.dial("00000000000000aa", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	sess := newClient(t, newMultiConn(ws))

	st, code := socksOpen(t, sess, cmdConnect, echo)
	if code != 0 {
		t.Fatalf("reply %d", code)
	}
	msg := randomBytes(100000)
	go st.Write(msg)
	got := make([]byte, len(msg))
	if _, err := io.ReadFull(st, got); err != nil || !bytes.Equal(got, msg) {
		t.Fatalf("echo mismatch: %v", err)
	}
	st.Close()

	// A refusal ends only its own stream; the session keeps serving.
	refused, code := socksOpen(t, sess, cmdConnect, "127.0.0.1:9")
	if code != 5 {
		t.Fatalf("want reply 5, got %d", code)
	}
	refused.Close()
	// Non-loopback destinations are not dialled by default.
	denied, code := socksOpen(t, sess, cmdConnect, "192.0.2.1:80")
	if code != replyNotAllow {
		t.Fatalf("want reply %d, got %d", replyNotAllow, code)
	}
	denied.Close()
	again, code := socksOpen(t, sess, cmdConnect, echo)
	if code != 0 {
		t.Fatalf("reply after refusal %d", code)
	}
	again.Close()
}

func TestUDPInStream(t *testing.T) {
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer pc.Close()
	go func() {
		buf := make([]byte, 2048)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			pc.WriteTo(append([]byte("re:"), buf[:n]...), from)
		}
	}()
	f := startServer(t, nil)
	ws, _, err := f.dial("00000000000000bb", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	sess := newClient(t, newMultiConn(ws))
	dest := pc.LocalAddr().String()
	st, code := socksOpen(t, sess, cmdUDP, dest)
	if code != 0 {
		t.Fatalf("reply %d", code)
	}
	host, port, _ := net.SplitHostPort(dest)
	var p int
	fmt.Sscan(port, &p)
	header := append([]byte{0, 0, 0, 3, byte(len(host))}, host...)
	header = binary.BigEndian.AppendUint16(header, uint16(p))
	for i := 0; i < 3; i++ {
		payload := []byte(fmt.Sprintf("datagram %d", i))
		st.Write(append(append([]byte{}, header...), payload...))
		buf := make([]byte, 65536)
		st.SetReadDeadline(time.Now().Add(5 * time.Second))
		n, err := st.Read(buf)
		if err != nil {
			t.Fatal(err)
		}
		// Reply: header with the source as an IPv4 address (type 1), then the payload.
		want := append(appendSocksAddr([]byte{0, 0, 0}, net.ParseIP(host), p), append([]byte("re:"), payload...)...)
		if !bytes.Equal(buf[:n], want) {
			t.Fatalf("datagram %d: got %x want %x", i, buf[:n], want)
		}
	}
	st.Close()
}

func TestPathsOfOneSessionShareIt(t *testing.T) {
	src := randomBytes(2 << 20)
	source := sourceServer(t, src)
	f := startServer(t, nil)
	a, _, err := f.dial("0123456789abcdef", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	b, _, err := f.dial("0123456789abcdef", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	other, _, err := f.dial("fedcba9876543210", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	defer other.Close()
	// The 101 reaches us before the server has filed the path.
	waitFor(t, "two live paths", func() bool {
		st := f.srv.Stats()
		return len(st.Sessions) == 2 && st.Sessions[0].LivePaths == 2
	})
	m := newMultiConn(a, b)
	sess := newClient(t, m)
	var wg sync.WaitGroup
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, code := socksOpen(t, sess, cmdConnect, source)
			if code != 0 {
				t.Errorf("reply %d", code)
				return
			}
			got, err := io.ReadAll(st)
			if err != nil || !bytes.Equal(got, src) {
				t.Errorf("download mismatch (%d bytes, %v)", len(got), err)
			}
			st.Close()
		}()
	}
	wg.Wait()

	st := f.srv.Stats()
	if len(st.Sessions) != 2 || st.Sessions[0].LivePaths != 2 || st.Sessions[0].ID != "0123456789abcdef" {
		t.Fatalf("sessions: %+v", st.Sessions)
	}
	// Every stream's frames came on a single path, and both paths carried some.
	m.mu.Lock()
	defer m.mu.Unlock()
	used := map[int]bool{}
	for sid, paths := range m.frames {
		if sid != 0 && len(paths) != 1 {
			t.Errorf("stream %d arrived on paths %v", sid, paths)
		}
		for p := range paths {
			used[p] = true
		}
	}
	if len(used) != 2 {
		t.Errorf("paths used: %v; server: %+v", used, f.srv.Stats().Sessions[0].Paths)
	}
}

// A gracefully retired path delivers everything it carried; the stream continues on the other.
func TestGracefulKillKeepsDownloadIntact(t *testing.T) {
	for _, run := range []int{0, 1, 2} {
		src := randomBytes(8 << 20)
		source := sourceServer(t, src)
		f := startServer(t, nil)
		id := fmt.Sprintf("%016x", run+1)
		a, _, _ := f.dial(id, "dev", "token")
		b, _, _ := f.dial(id, "dev", "token")
		waitFor(t, "two live paths", func() bool { return f.srv.Stats().Sessions[0].LivePaths == 2 })
		m := newMultiConn(a, b)
		sess := newClient(t, m)
		st, code := socksOpen(t, sess, cmdConnect, source)
		if code != 0 {
			t.Fatalf("reply %d", code)
		}
		got := make([]byte, 0, len(src))
		buf := make([]byte, 65536)
		killed := false
		for {
			n, err := st.Read(buf)
			got = append(got, buf[:n]...)
			if !killed && len(got) > len(src)/4 {
				killed = true
				// The stream's own path: the one its frames came on so far (a is path 1).
				m.mu.Lock()
				var idx int
				for p := range m.frames[st.ID()] {
					idx = p
				}
				m.mu.Unlock()
				if _, err := f.srv.KillPath(id, idx+1, false); err != nil {
					t.Fatal(err)
				}
			}
			if err != nil {
				break
			}
		}
		if !bytes.Equal(got, src) {
			t.Fatalf("run %d: download corrupted (%d of %d bytes)", run, len(got), len(src))
		}
		st.Close()
	}
}

func TestSilentSessionSendsNothing(t *testing.T) {
	f := startServer(t, func(o *Options) { o.SilentAfter = 300 * time.Millisecond })
	ws, _, err := f.dial("00000000000000cc", "dev", "token")
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	pongs := make(chan struct{}, 8)
	ws.SetPongHandler(func(string) error { pongs <- struct{}{}; return nil })
	frames := make(chan []byte, 64)
	go func() {
		for {
			_, data, err := ws.ReadMessage()
			if err != nil {
				close(frames)
				return
			}
			frames <- data
		}
	}()
	// Before: NOPs (1 s keep-alive) and pongs.
	ws.WriteControl(websocket.PingMessage, nil, time.Now().Add(time.Second))
	select {
	case <-pongs:
	case <-time.After(3 * time.Second):
		t.Fatal("no pong before going silent")
	}
	time.Sleep(500 * time.Millisecond)
	for len(frames) > 0 {
		<-frames
	}
	ws.WriteControl(websocket.PingMessage, nil, time.Now().Add(time.Second))
	select {
	case f := <-frames:
		if f != nil {
			t.Fatalf("frame while silent: %x", f)
		}
	case <-pongs:
		t.Fatal("pong while silent")
	case <-time.After(2500 * time.Millisecond):
	}
}

func TestKillAfterRetiresPaths(t *testing.T) {
	f := startServer(t, func(o *Options) { o.KillAfter = 200 * time.Millisecond; o.KillLimit = 1 })
	a, _, _ := f.dial("00000000000000dd", "dev", "token")
	defer a.Close()
	var closeCode int
	done := make(chan struct{})
	go func() {
		defer close(done)
		for {
			if _, _, err := a.ReadMessage(); err != nil {
				var ce *websocket.CloseError
				if errors.As(err, &ce) {
					closeCode = ce.Code
				}
				return
			}
		}
	}()
	select {
	case <-done:
	case <-time.After(5 * time.Second):
		t.Fatal("path not retired")
	}
	if closeCode != websocket.CloseNormalClosure {
		t.Fatalf("close code %d", closeCode)
	}
	// The limit spares the next path.
	b, _, _ := f.dial("00000000000000dd", "dev", "token")
	defer b.Close()
	time.Sleep(500 * time.Millisecond)
	waitFor(t, "one live path", func() bool { return f.srv.Stats().Sessions[0].LivePaths == 1 })
}

func TestSlowAnswers(t *testing.T) {
	echo := echoServer(t)
	f := startServer(t, func(o *Options) { o.Slow = 400 * time.Millisecond; o.SocksMethod = 2 })
	ws, _, _ := f.dial("00000000000000ee", "dev", "token")
	sess := newClient(t, newMultiConn(ws))
	start := time.Now()
	st, code := socksOpen(t, sess, cmdConnect, echo)
	if code != 0 || time.Since(start) < 800*time.Millisecond {
		t.Fatalf("reply %d after %v", code, time.Since(start))
	}
	st.Close()
}

func TestFlagsRejectNonsense(t *testing.T) {
	for _, args := range [][]string{
		{"-cert", "x"}, {"-user", "nopass"}, {"-refuse", "1.2.3.4:5=300"}, {"-refuse", "=5"},
		{"-keepalive", "10s", "-keepalive-timeout", "5s"}, {"extra"}, {"-bulk-tls", "127.0.0.1:0"},
		{"-ws-buffer", "10"},
	} {
		if _, err := parseFlags(args); err == nil {
			t.Errorf("%v accepted", args)
		}
	}
}

func bulkRequest(kind byte, n uint64) []byte {
	b := make([]byte, 9)
	b[0] = kind
	binary.BigEndian.PutUint64(b[1:], n)
	return b
}

// The bulk protocol on both listeners, several requests on one connection, and through the
// tunnel with CONNECT (how the throughput benchmark reaches it).
func TestBulkDownloadAndUpload(t *testing.T) {
	f := startServer(t, func(o *Options) { o.Bulk = "127.0.0.1:0"; o.BulkTLS = "127.0.0.1:0"; o.WSBuffer = 65536 })
	exchange := func(t *testing.T, c io.ReadWriter) {
		t.Helper()
		const n = 3<<20 + 17 // not a multiple of the server's chunk
		c.Write(bulkRequest('D', n))
		got, err := io.Copy(io.Discard, io.LimitReader(c, n))
		if err != nil || got != n {
			t.Fatalf("download: %d bytes, %v", got, err)
		}
		c.Write(bulkRequest('U', n))
		if _, err := c.Write(randomBytes(n)); err != nil {
			t.Fatal(err)
		}
		var ans [8]byte
		if _, err := io.ReadFull(c, ans[:]); err != nil || binary.BigEndian.Uint64(ans[:]) != n {
			t.Fatalf("upload answer %x, %v", ans, err)
		}
		// Incompressible: a benchmark with compression must not be flattered.
		c.Write(bulkRequest('D', 1<<16))
		first := make([]byte, 1<<16)
		io.ReadFull(c, first)
		if bytes.Count(first, []byte{0}) > 1<<10 {
			t.Fatal("bulk data looks compressible")
		}
	}
	t.Run("plain", func(t *testing.T) {
		c, err := net.Dial("tcp", f.srv.bulkLn.Addr().String())
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		exchange(t, c)
	})
	t.Run("tls", func(t *testing.T) {
		c, err := tls.Dial("tcp", f.srv.bulkTLSLn.Addr().String(), &tls.Config{RootCAs: f.pool, ServerName: testDomain})
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		exchange(t, c)
	})
	t.Run("tunnel", func(t *testing.T) {
		ws, _, err := f.dial("00000000000000b0", "dev", "token")
		if err != nil {
			t.Fatal(err)
		}
		sess := newClient(t, newMultiConn(ws))
		st, code := socksOpen(t, sess, cmdConnect, f.srv.bulkLn.Addr().String())
		if code != 0 {
			t.Fatalf("reply %d", code)
		}
		defer st.Close()
		exchange(t, st)
	})
	t.Run("bad request", func(t *testing.T) {
		c, _ := net.Dial("tcp", f.srv.bulkLn.Addr().String())
		defer c.Close()
		c.Write(bulkRequest('X', 1))
		c.SetReadDeadline(time.Now().Add(5 * time.Second))
		if n, err := c.Read(make([]byte, 1)); err == nil {
			t.Fatalf("read %d bytes after a bad request", n)
		}
	})
}

func TestWorthCompressing(t *testing.T) {
	random := make([]byte, 4096)
	rand.Read(random)
	text := bytes.Repeat([]byte("GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n"), 80)
	for _, c := range []struct {
		name string
		msg  []byte
		want bool
	}{
		{"random", random, false},
		{"text", text, true},
		{"short text", text[:100], false},
		{"text then random", append(append([]byte{}, text[:2048]...), random...), true},
	} {
		if got := worthCompressing(c.msg); got != c.want {
			t.Errorf("%s: worthCompressing = %v, want %v", c.name, got, c.want)
		}
	}
}
