package main

import (
	"encoding/binary"
	"errors"
	"io"
	"log"
	"math"
	"net"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/xtaci/smux"
)

const (
	frameHeader = 8
	cmdFIN      = 1
	writeWait   = 10 * time.Second
	// How long a retired path waits for the client to answer its close. The client answers
	// only after reading everything before it, which takes as long as its application takes to
	// consume what is queued; closing earlier resets the connection and destroys data the client
	// has not read yet, which a graceful retirement must never do.
	closeGrace = 30 * time.Second
)

type pathInfo struct {
	remote     string
	user       string
	userAgent  string
	compressed bool
}

// path is one WebSocket connection of a session.
type path struct {
	id     int
	ws     *websocket.Conn
	sess   *session
	info   pathInfo
	opened time.Time

	wmu       sync.Mutex // one data writer at a time; also orders a retirement after writes
	dead      atomic.Bool
	closeOnce sync.Once
	// drained closes once the client can have nothing more of this path to read: its read side
	// ended (the client answered our close after reading everything before it) or the grace
	// period ran out. Streams that used the path move to another one only then, so their later
	// frames cannot overtake earlier ones still queued on the old path.
	drained   chan struct{}
	drainOnce sync.Once
	bytesIn   atomic.Int64
	bytesOut  atomic.Int64
	framesOut atomic.Int64
}

// worthCompressing judges a message by the byte statistics of its first KiB, as the client does:
// random-looking data (encrypted or already compressed, most of what a tunnel carries) gains
// nothing from deflate and costs far more CPU than the bytes themselves. The extension lets
// every message go compressed or not.
func worthCompressing(b []byte) bool {
	if len(b) < 128 {
		return false
	}
	sample := b
	if len(sample) > 1024 {
		sample = sample[:1024]
	}
	var counts [256]int
	for _, c := range sample {
		counts[c]++
	}
	n := float64(len(sample))
	entropy := 0.0
	for _, c := range counts {
		if c > 0 {
			p := float64(c) / n
			entropy -= p * math.Log2(p)
		}
	}
	return entropy < 7.0
}

// writeMessage sends one binary message; the caller holds wmu.
func (p *path) writeMessage(b []byte) error {
	p.ws.SetWriteDeadline(time.Now().Add(writeWait))
	if p.info.compressed {
		p.ws.EnableWriteCompression(worthCompressing(b))
	}
	return p.ws.WriteMessage(websocket.BinaryMessage, b)
}

func newPath(id int, ws *websocket.Conn, s *session, info pathInfo) *path {
	return &path{id: id, ws: ws, sess: s, info: info, opened: time.Now(), drained: make(chan struct{})}
}

func (p *path) markDrained() { p.drainOnce.Do(func() { close(p.drained) }) }

// closeNow drops the TCP connection; with abrupt the kernel resets it instead of a FIN.
func (p *path) closeNow(abrupt bool) {
	p.closeOnce.Do(func() {
		nc := p.ws.UnderlyingConn()
		if abrupt {
			if t, ok := nc.(interface{ NetConn() net.Conn }); ok {
				nc = t.NetConn()
			}
			if tcp, ok := nc.(*net.TCPConn); ok {
				tcp.SetLinger(0)
			}
		}
		nc.Close()
	})
}

// session is one client session: every path with the same X-Q9-Session-ID feeds one smux
// session. Inbound messages of all paths are merged in order of arrival into the byte stream
// smux reads; outbound frames (one smux write each) go whole into one message of one path, and
// all frames of a stream stay on the path they started on while it lives, because the client
// merges paths in arrival order and a stream switching paths could overtake its own bytes.
type session struct {
	srv     *Server
	id      string
	created time.Time
	mux     *smux.Session

	mu         sync.Mutex
	cond       *sync.Cond
	paths      []*path // live paths, oldest first
	allPaths   []*path
	assign     map[uint32]*path
	rr         int
	closedFlag bool

	inbound   chan *[]byte
	cur       []byte  // unread rest of the current inbound message (smux reads from one task)
	curBuf    *[]byte // the pooled buffer cur lies in
	closed    chan struct{}
	closeOnce sync.Once
	silent    atomic.Bool
	streams   atomic.Int64
}

func newSession(srv *Server, id string) (*session, error) {
	s := &session{
		srv:     srv,
		id:      id,
		created: time.Now(),
		assign:  map[uint32]*path{},
		inbound: make(chan *[]byte, 64),
		closed:  make(chan struct{}),
	}
	s.cond = sync.NewCond(&s.mu)
	cfg := smux.DefaultConfig()
	cfg.Version = 1
	cfg.KeepAliveInterval = srv.o.KeepAlive
	cfg.KeepAliveTimeout = srv.o.KeepAliveWait
	cfg.MaxFrameSize = 32768
	cfg.MaxReceiveBuffer = 4 << 20
	mux, err := smux.Server(s, cfg)
	if err != nil {
		return nil, err
	}
	s.mux = mux
	if srv.o.SilentAfter > 0 {
		time.AfterFunc(srv.o.SilentAfter, func() {
			log.Printf("session %s: going silent", s.id)
			s.silent.Store(true)
		})
	}
	go s.acceptLoop()
	return s, nil
}

func (s *session) acceptLoop() {
	for {
		st, err := s.mux.AcceptStream()
		if err != nil {
			log.Printf("session %s: closed (%v)", s.id, err)
			s.Close()
			return
		}
		s.streams.Add(1)
		go serveStream(s, st)
	}
}

func (s *session) isClosed() bool {
	select {
	case <-s.closed:
		return true
	default:
		return false
	}
}

func (s *session) addPath(p *path) {
	s.mu.Lock()
	if s.closedFlag {
		s.mu.Unlock()
		p.closeNow(false)
		return
	}
	s.paths = append(s.paths, p)
	s.allPaths = append(s.allPaths, p)
	live := len(s.paths)
	s.cond.Broadcast()
	s.mu.Unlock()
	log.Printf("session %s: path %d from %s added (%d live, compression %v)",
		s.id, p.id, p.info.remote, live, p.info.compressed)

	p.ws.SetPingHandler(func(data string) error {
		if s.srv.o.NoPong || s.silent.Load() {
			return nil
		}
		err := p.ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(writeWait))
		if err != nil && !errors.Is(err, websocket.ErrCloseSent) {
			return err
		}
		return nil
	})
	if o := s.srv.o; o.KillAfter > 0 {
		time.AfterFunc(o.KillAfter, func() {
			if !p.dead.Load() && s.srv.takeKill() {
				s.killPath(p, o.KillAbrupt)
			}
		})
	}
	go s.readLoop(p)
}

// readLoop forwards every message of one path; it keeps reading after the path is retired
// for writing, because the client may still send on it until it sees the close.
func (s *session) readLoop(p *path) {
	defer func() {
		s.removePath(p, "read ended")
		p.closeNow(false)
		p.markDrained()
	}()
	for {
		data, err := readMessage(p.ws)
		if err != nil {
			s.srv.vlogf("session %s: path %d read: %v", s.id, p.id, err)
			return
		}
		p.bytesIn.Add(int64(len(*data)))
		select {
		case s.inbound <- data:
		case <-s.closed:
			return
		}
	}
}

// removePath takes a path out of the write rotation.
func (s *session) removePath(p *path, why string) {
	if p.dead.Swap(true) {
		return
	}
	s.mu.Lock()
	for i, q := range s.paths {
		if q == p {
			s.paths = append(s.paths[:i:i], s.paths[i+1:]...)
			break
		}
	}
	live := len(s.paths)
	s.mu.Unlock()
	log.Printf("session %s: path %d removed: %s (%d live)", s.id, p.id, why, live)
}

// killPath retires a path. Graceful: no new frame is routed to it, the write in progress (if
// any) finishes, then a close frame follows everything it carried; the TCP connection ends when
// the client answers the close or after a grace period. Abrupt: the TCP connection is reset.
func (s *session) killPath(p *path, abrupt bool) {
	if abrupt {
		s.removePath(p, "killed abruptly")
		p.closeNow(true)
		return
	}
	s.removePath(p, "retired")
	p.wmu.Lock()
	p.ws.WriteControl(websocket.CloseMessage,
		websocket.FormatCloseMessage(websocket.CloseNormalClosure, "path retired"),
		time.Now().Add(writeWait))
	p.wmu.Unlock()
	time.AfterFunc(closeGrace, func() {
		p.closeNow(false)
		p.markDrained()
	})
}

// pickPath returns the path for a frame of stream sid, waiting while the session has none.
func (s *session) pickPath(sid uint32) *path {
	s.mu.Lock()
	defer s.mu.Unlock()
	for {
		if s.closedFlag {
			return nil
		}
		var wait chan struct{}
		if sid != 0 {
			if p := s.assign[sid]; p != nil {
				if !p.dead.Load() {
					return p
				}
				select {
				case <-p.drained:
					delete(s.assign, sid)
				default:
					wait = p.drained
				}
			}
		}
		if wait != nil {
			s.mu.Unlock()
			select {
			case <-wait:
			case <-s.closed:
			}
			s.mu.Lock()
			continue
		}
		if len(s.paths) > 0 {
			p := s.paths[s.rr%len(s.paths)]
			s.rr++
			if sid != 0 {
				s.assign[sid] = p
			}
			return p
		}
		s.cond.Wait()
	}
}

// Read gives smux the merged inbound byte stream.
func (s *session) Read(b []byte) (int, error) {
	for len(s.cur) == 0 {
		if s.curBuf != nil {
			putMessageBuffer(s.curBuf)
			s.curBuf = nil
		}
		select {
		case m := <-s.inbound:
			s.curBuf = m
			s.cur = *m
		case <-s.closed:
			return 0, io.EOF
		}
	}
	n := copy(b, s.cur)
	s.cur = s.cur[n:]
	return n, nil
}

// Write receives exactly one frame per call from smux's send loop.
func (s *session) Write(b []byte) (int, error) {
	if s.silent.Load() {
		return len(b), nil
	}
	if len(b) < frameHeader {
		return 0, errors.New("short frame")
	}
	sid := binary.LittleEndian.Uint32(b[4:8])
	for {
		p := s.pickPath(sid)
		if p == nil {
			return 0, io.ErrClosedPipe
		}
		p.wmu.Lock()
		if p.dead.Load() {
			p.wmu.Unlock()
			continue
		}
		err := p.writeMessage(b)
		p.wmu.Unlock()
		if err != nil {
			s.removePath(p, "write failed: "+err.Error())
			p.closeNow(false)
			continue
		}
		p.bytesOut.Add(int64(len(b)))
		p.framesOut.Add(1)
		if b[1] == cmdFIN && sid != 0 {
			s.mu.Lock()
			delete(s.assign, sid)
			s.mu.Unlock()
		}
		return len(b), nil
	}
}

// Close ends the session and every path; smux calls it too when its keep-alive gives up.
func (s *session) Close() error {
	first := false
	s.closeOnce.Do(func() {
		first = true
		s.mu.Lock()
		s.closedFlag = true
		paths := append([]*path(nil), s.allPaths...)
		s.cond.Broadcast()
		s.mu.Unlock()
		close(s.closed)
		for _, p := range paths {
			s.removePath(p, "session closed")
			p.closeNow(false)
		}
	})
	// Outside the once: smux's Close calls back into this Close.
	if first && s.mux != nil {
		s.mux.Close()
	}
	return nil
}

// Inbound messages land in pooled buffers: one fresh allocation per message (what
// ReadMessage does) keeps the garbage collector busy enough to make the server, not the
// client, the limit of an upload benchmark.
var messageBuffers = sync.Pool{New: func() any { b := make([]byte, 0, 64<<10); return &b }}

func putMessageBuffer(b *[]byte) {
	*b = (*b)[:0]
	messageBuffers.Put(b)
}

// readMessage reads one whole message of any type (only binary ones are ever sent).
func readMessage(ws *websocket.Conn) (*[]byte, error) {
	_, r, err := ws.NextReader()
	if err != nil {
		return nil, err
	}
	bp := messageBuffers.Get().(*[]byte)
	b := *bp
	for {
		if len(b) == cap(b) {
			b = append(b, 0)[:len(b)]
		}
		n, err := r.Read(b[len(b):cap(b)])
		b = b[:len(b)+n]
		if err == io.EOF {
			*bp = b
			return bp, nil
		}
		if err != nil {
			putMessageBuffer(bp)
			return nil, err
		}
	}
}
