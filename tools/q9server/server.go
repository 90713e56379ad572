package main

import (
	"crypto/subtle"
	"fmt"
	"log"
	"net"
	"net/http"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// Server owns the listeners and every session, keyed by the client's session id.
type Server struct {
	o        *Options
	upgrader websocket.Upgrader

	mu        sync.Mutex
	sessions  map[string]*session
	order     []*session // every session ever made, for the stats
	listeners []net.Listener
	adminLn   net.Listener
	bulkLn    net.Listener
	bulkTLSLn net.Listener
	anon      int
	pathSeq   int
	killed    int

	upgrades       atomic.Int64
	refused401     atomic.Int64
	refused402     atomic.Int64
	connects       atomic.Int64
	connectRefused atomic.Int64
	udpAssociates  atomic.Int64
}

func NewServer(o *Options) *Server {
	return &Server{
		o: o,
		upgrader: websocket.Upgrader{
			ReadBufferSize:    o.WSBuffer,
			WriteBufferSize:   o.WSBuffer,
			EnableCompression: !o.NoCompression,
			HandshakeTimeout:  10 * time.Second,
			// The client is not a browser; there is no origin to check.
			CheckOrigin: func(*http.Request) bool { return true },
		},
		sessions: map[string]*session{},
	}
}

func (srv *Server) addListener(ln net.Listener) {
	srv.mu.Lock()
	srv.listeners = append(srv.listeners, ln)
	srv.mu.Unlock()
}

// ListenAddrs returns the bound tunnel addresses in the order of the -listen flags.
func (srv *Server) ListenAddrs() []string {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	var out []string
	for _, ln := range srv.listeners {
		out = append(out, ln.Addr().String())
	}
	return out
}

// Close stops the listeners and drops every session.
func (srv *Server) Close() {
	srv.mu.Lock()
	lns := append([]net.Listener(nil), srv.listeners...)
	for _, ln := range []net.Listener{srv.adminLn, srv.bulkLn, srv.bulkTLSLn} {
		if ln != nil {
			lns = append(lns, ln)
		}
	}
	sessions := append([]*session(nil), srv.order...)
	srv.mu.Unlock()
	for _, ln := range lns {
		ln.Close()
	}
	for _, s := range sessions {
		s.Close()
	}
}

func (srv *Server) vlogf(format string, args ...any) {
	if srv.o.Verbose {
		log.Printf(format, args...)
	}
}

func sameSecret(a, b string) bool {
	return subtle.ConstantTimeCompare([]byte(a), []byte(b)) == 1
}

// authorize returns the HTTP status the upgrade is refused with, or 0.
func (srv *Server) authorize(r *http.Request) (int, string) {
	if len(srv.o.Users) == 0 && len(srv.o.Expired) == 0 {
		return 0, ""
	}
	user, pass, ok := r.BasicAuth()
	if !ok {
		return http.StatusUnauthorized, ""
	}
	if want, found := srv.o.Expired[user]; found && sameSecret(pass, want) {
		return http.StatusPaymentRequired, user
	}
	if want, found := srv.o.Users[user]; found && sameSecret(pass, want) {
		return 0, user
	}
	return http.StatusUnauthorized, user
}

func (srv *Server) handleUpgrade(w http.ResponseWriter, r *http.Request) {
	if srv.o.SlowUpgrade > 0 {
		time.Sleep(srv.o.SlowUpgrade)
	}
	status, user := srv.authorize(r)
	switch status {
	case http.StatusUnauthorized:
		srv.refused401.Add(1)
		log.Printf("upgrade from %s refused: 401 (user %q)", r.RemoteAddr, user)
		w.Header().Set("WWW-Authenticate", `Basic realm="q9"`)
		http.Error(w, "invalid credentials", status)
		return
	case http.StatusPaymentRequired:
		srv.refused402.Add(1)
		log.Printf("upgrade from %s refused: 402 (user %q)", r.RemoteAddr, user)
		http.Error(w, "membership expired", status)
		return
	}
	compressed := !srv.o.NoCompression &&
		strings.Contains(strings.ToLower(r.Header.Get("Sec-WebSocket-Extensions")), "permessage-deflate")
	ws, err := srv.upgrader.Upgrade(w, r, nil)
	if err != nil {
		log.Printf("upgrade from %s failed: %v", r.RemoteAddr, err)
		return
	}
	srv.upgrades.Add(1)
	ws.SetReadLimit(1 << 20)
	srv.attach(r.Header.Get("X-Q9-Session-ID"), ws, pathInfo{
		remote:     r.RemoteAddr,
		user:       user,
		userAgent:  r.Header.Get("User-Agent"),
		compressed: compressed,
	})
}

// attach adds an upgraded connection to the live session of its id, or to a new one.
func (srv *Server) attach(id string, ws *websocket.Conn, info pathInfo) {
	srv.mu.Lock()
	if id == "" {
		srv.anon++
		id = fmt.Sprintf("anonymous-%d", srv.anon)
	}
	s := srv.sessions[id]
	if s == nil || s.isClosed() {
		var err error
		s, err = newSession(srv, id)
		if err != nil {
			srv.mu.Unlock()
			log.Printf("session %s: %v", id, err)
			ws.Close()
			return
		}
		srv.sessions[id] = s
		srv.order = append(srv.order, s)
		log.Printf("session %s: created", id)
	}
	srv.pathSeq++
	p := newPath(srv.pathSeq, ws, s, info)
	srv.mu.Unlock()
	s.addPath(p)
}

// takeKill reserves one kill under the -kill-limit budget.
func (srv *Server) takeKill() bool {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if srv.o.KillLimit > 0 && srv.killed >= srv.o.KillLimit {
		return false
	}
	srv.killed++
	return true
}

func (srv *Server) find(id string) *session {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if id != "" {
		return srv.sessions[id]
	}
	// No id: the newest session still open.
	for i := len(srv.order) - 1; i >= 0; i-- {
		if !srv.order[i].isClosed() {
			return srv.order[i]
		}
	}
	return nil
}

func isLoopback(a net.Addr) bool {
	if t, ok := a.(*net.TCPAddr); ok {
		return t.IP.IsLoopback()
	}
	return false
}
