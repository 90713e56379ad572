// Command q9server is the test peer of the q9 tunnel client: a WebSocket server on "/q9v3" that
// groups the connections of one client session into a single smux (version 1) session and serves
// every stream as a SOCKS5 server. It is built on independent implementations of the multiplexer
// (xtaci/smux) and of WebSocket (gorilla/websocket), so interop tests exercise real peers.
//
// Every listening address is printed on standard output ("listen ADDR", then "admin ADDR" when
// an admin listener is asked for, then "ready"), so tests can start it on port 0.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// listFlag collects a repeatable flag.
type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

// Options holds everything the flags configure; tests build it directly.
type Options struct {
	Listen        []string
	Admin         string
	CertFile      string
	KeyFile       string
	Users         map[string]string // accepted user -> password
	Expired       map[string]string // user -> password answered with 402
	NoCompression bool
	AllowRemote   bool // dial destinations beyond loopback
	SocksMethod   int  // method chosen in the greeting answer
	Refuse        map[string]byte
	Slow          time.Duration
	SlowUpgrade   time.Duration
	KillAfter     time.Duration
	KillAbrupt    bool
	KillLimit     int
	SilentAfter   time.Duration
	NoPong        bool
	KeepAlive     time.Duration
	KeepAliveWait time.Duration
	Verbose       bool
	WatchStdin    bool
	WSBuffer      int    // gorilla's read and write buffer sizes; a message larger than the write buffer leaves in fragments
	Bulk          string // plain-TCP bulk listener (loopback only)
	BulkTLS       string // the same behind TLS with the server's certificate
}

func parseCredentials(list []string, what string) (map[string]string, error) {
	out := map[string]string{}
	for _, v := range list {
		user, pass, ok := strings.Cut(v, ":")
		if !ok || user == "" {
			return nil, fmt.Errorf("%s %q: want NAME:PASSWORD", what, v)
		}
		out[user] = pass
	}
	return out, nil
}

func parseRefusals(list []string) (map[string]byte, error) {
	out := map[string]byte{}
	for _, v := range list {
		i := strings.LastIndex(v, "=")
		if i <= 0 {
			return nil, fmt.Errorf("-refuse %q: want HOST:PORT=CODE or *=CODE", v)
		}
		code, err := strconv.Atoi(v[i+1:])
		if err != nil || code < 1 || code > 255 {
			return nil, fmt.Errorf("-refuse %q: code must be 1..255", v)
		}
		out[v[:i]] = byte(code)
	}
	return out, nil
}

func parseFlags(args []string) (*Options, error) {
	fs := flag.NewFlagSet("q9server", flag.ContinueOnError)
	var listen, users, expired, refuse listFlag
	o := &Options{}
	fs.Var(&listen, "listen", "address to serve the tunnel on (repeatable; default 127.0.0.1:0)")
	fs.StringVar(&o.Admin, "admin", "", "plain-HTTP admin/stats listener address (loopback only)")
	fs.StringVar(&o.CertFile, "cert", "", "TLS certificate chain file (PEM); without it the server speaks plain ws")
	fs.StringVar(&o.KeyFile, "key", "", "TLS private key file (PEM)")
	fs.Var(&users, "user", "accepted Basic credentials NAME:PASSWORD (repeatable)")
	fs.Var(&expired, "expired", "credentials NAME:PASSWORD answered with 402 (repeatable)")
	fs.BoolVar(&o.NoCompression, "no-compression", false, "decline permessage-deflate")
	fs.BoolVar(&o.AllowRemote, "allow-remote", false, "let CONNECT and UDP reach non-loopback addresses")
	fs.IntVar(&o.SocksMethod, "socks-method", 0, "method byte sent in the SOCKS5 method choice")
	fs.Var(&refuse, "refuse", "refuse CONNECT/UDP ASSOCIATE to HOST:PORT (or * for all) with reply CODE: HOST:PORT=CODE (repeatable)")
	fs.DurationVar(&o.Slow, "slow", 0, "delay before each SOCKS5 answer")
	fs.DurationVar(&o.SlowUpgrade, "slow-upgrade", 0, "delay before answering the WebSocket upgrade")
	fs.DurationVar(&o.KillAfter, "kill-path-after", 0, "close each path this long after it opened (0: never)")
	fs.BoolVar(&o.KillAbrupt, "kill-abrupt", false, "kill paths by dropping TCP instead of a graceful close")
	fs.IntVar(&o.KillLimit, "kill-limit", 0, "kill at most this many paths in all (0: no limit)")
	fs.DurationVar(&o.SilentAfter, "silent-after", 0, "a session stops sending anything (frames, pongs) this long after it began (0: never)")
	fs.BoolVar(&o.NoPong, "no-pong", false, "never answer WebSocket pings")
	fs.DurationVar(&o.KeepAlive, "keepalive", 5*time.Second, "smux keep-alive interval (NOP frames)")
	fs.DurationVar(&o.KeepAliveWait, "keepalive-timeout", 30*time.Second, "close a session that received nothing this long")
	fs.BoolVar(&o.Verbose, "v", false, "log every path, stream and frame routing decision")
	fs.IntVar(&o.WSBuffer, "ws-buffer", 4096, "WebSocket read and write buffer bytes; outbound messages larger than it leave in fragments")
	fs.StringVar(&o.Bulk, "bulk", "", "plain-TCP bulk-transfer listener address (loopback only), for throughput benchmarks")
	fs.StringVar(&o.BulkTLS, "bulk-tls", "", "the bulk-transfer listener behind TLS (needs -cert and -key)")
	fs.BoolVar(&o.WatchStdin, "watch-stdin", false, "exit when standard input closes (so a crashed test leaves no server behind)")
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	if fs.NArg() > 0 {
		return nil, fmt.Errorf("unexpected argument %q", fs.Arg(0))
	}
	if (o.CertFile == "") != (o.KeyFile == "") {
		return nil, fmt.Errorf("-cert and -key go together")
	}
	if o.WSBuffer < 256 || o.WSBuffer > 1<<20 {
		return nil, fmt.Errorf("-ws-buffer must be 256..1048576")
	}
	if o.BulkTLS != "" && o.CertFile == "" {
		return nil, fmt.Errorf("-bulk-tls needs -cert and -key")
	}
	if o.SocksMethod < 0 || o.SocksMethod > 255 {
		return nil, fmt.Errorf("-socks-method must be 0..255")
	}
	if o.KeepAlive <= 0 || o.KeepAliveWait < o.KeepAlive {
		return nil, fmt.Errorf("-keepalive must be positive and -keepalive-timeout at least as long")
	}
	var err error
	if o.Users, err = parseCredentials(users, "-user"); err != nil {
		return nil, err
	}
	if o.Expired, err = parseCredentials(expired, "-expired"); err != nil {
		return nil, err
	}
	if o.Refuse, err = parseRefusals(refuse); err != nil {
		return nil, err
	}
	o.Listen = listen
	if len(o.Listen) == 0 {
		o.Listen = []string{"127.0.0.1:0"}
	}
	return o, nil
}

// Start opens every listener and serves in the background; it returns the bound addresses.
func Start(o *Options) (*Server, error) {
	srv := NewServer(o)
	var tlsConfig *tls.Config
	if o.CertFile != "" {
		cert, err := tls.LoadX509KeyPair(o.CertFile, o.KeyFile)
		if err != nil {
			return nil, fmt.Errorf("loading certificate: %w", err)
		}
		tlsConfig = &tls.Config{Certificates: []tls.Certificate{cert}}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/q9v3", srv.handleUpgrade)
	for _, addr := range o.Listen {
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			srv.Close()
			return nil, err
		}
		srv.addListener(ln)
		hs := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second,
			ErrorLog: log.New(os.Stderr, "[http] ", log.LstdFlags)}
		if tlsConfig != nil {
			go hs.Serve(tls.NewListener(ln, tlsConfig))
		} else {
			go hs.Serve(ln)
		}
	}
	for _, b := range []struct {
		addr string
		tls  bool
	}{{o.Bulk, false}, {o.BulkTLS, true}} {
		if b.addr == "" {
			continue
		}
		ln, err := net.Listen("tcp", b.addr)
		if err != nil {
			srv.Close()
			return nil, err
		}
		if !isLoopback(ln.Addr()) {
			ln.Close()
			srv.Close()
			return nil, fmt.Errorf("bulk listeners must be loopback addresses")
		}
		if b.tls {
			srv.bulkTLSLn = ln
			go serveBulkListener(tls.NewListener(ln, tlsConfig))
		} else {
			srv.bulkLn = ln
			go serveBulkListener(ln)
		}
	}
	if o.Admin != "" {
		ln, err := net.Listen("tcp", o.Admin)
		if err != nil {
			srv.Close()
			return nil, err
		}
		if !isLoopback(ln.Addr()) {
			ln.Close()
			srv.Close()
			return nil, fmt.Errorf("-admin must be a loopback address")
		}
		srv.adminLn = ln
		go http.Serve(ln, srv.adminHandler())
	}
	return srv, nil
}

func main() {
	o, err := parseFlags(os.Args[1:])
	if err != nil {
		if err == flag.ErrHelp {
			os.Exit(0)
		}
		fmt.Fprintln(os.Stderr, "q9server:", err)
		os.Exit(2)
	}
	log.SetOutput(os.Stderr)
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	srv, err := Start(o)
	if err != nil {
		fmt.Fprintln(os.Stderr, "q9server:", err)
		os.Exit(1)
	}
	for _, a := range srv.ListenAddrs() {
		fmt.Printf("listen %s\n", a)
	}
	if srv.adminLn != nil {
		fmt.Printf("admin %s\n", srv.adminLn.Addr())
	}
	if srv.bulkLn != nil {
		fmt.Printf("bulk %s\n", srv.bulkLn.Addr())
	}
	if srv.bulkTLSLn != nil {
		fmt.Printf("bulk-tls %s\n", srv.bulkTLSLn.Addr())
	}
	fmt.Println("ready")
	os.Stdout.Sync()

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	if o.WatchStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			sig <- syscall.SIGTERM
		}()
	}
	<-sig
	srv.Close()
}
