package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/xtaci/smux"
)

const (
	socksVersion   = 5
	cmdConnect     = 1
	cmdUDP         = 3
	atypIPv4       = 1
	atypDomain     = 3
	atypIPv6       = 4
	replyOK        = 0
	replyFailure   = 1
	replyNotAllow  = 2
	replyHostUnr   = 4
	replyRefused   = 5
	replyCmdUnsupp = 7
	replyAtypUnsup = 8
	socksTimeout   = 30 * time.Second
)

// readSocksAddr reads an address of the given type and the port that follows it.
func readSocksAddr(r io.Reader, atyp byte) (string, error) {
	var host string
	switch atyp {
	case atypIPv4, atypIPv6:
		n := 4
		if atyp == atypIPv6 {
			n = 16
		}
		b := make([]byte, n)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case atypDomain:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("unsupported address type %d", atyp)
	}
	var port [2]byte
	if _, err := io.ReadFull(r, port[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(port[:])))), nil
}

// appendSocksAddr appends address type, address and port for an IP endpoint.
func appendSocksAddr(b []byte, ip net.IP, port int) []byte {
	if v4 := ip.To4(); v4 != nil {
		b = append(b, atypIPv4)
		b = append(b, v4...)
	} else if v6 := ip.To16(); v6 != nil {
		b = append(b, atypIPv6)
		b = append(b, v6...)
	} else {
		b = append(b, atypIPv4, 0, 0, 0, 0)
	}
	return binary.BigEndian.AppendUint16(b, uint16(port))
}

func (s *session) slow() {
	if d := s.srv.o.Slow; d > 0 {
		time.Sleep(d)
	}
}

func writeReply(st *smux.Stream, code byte, ip net.IP, port int) error {
	_, err := st.Write(appendSocksAddr([]byte{socksVersion, code, 0}, ip, port))
	return err
}

// resolveAllowed resolves a destination and keeps test traffic on this machine unless
// -allow-remote lifts that.
func (s *session) resolveAllowed(network, dest string) (net.Addr, byte, error) {
	var addr net.Addr
	var ip net.IP
	var err error
	if network == "udp" {
		var a *net.UDPAddr
		a, err = net.ResolveUDPAddr("udp", dest)
		if a != nil {
			addr, ip = a, a.IP
		}
	} else {
		var a *net.TCPAddr
		a, err = net.ResolveTCPAddr("tcp", dest)
		if a != nil {
			addr, ip = a, a.IP
		}
	}
	if err != nil {
		return nil, replyHostUnr, err
	}
	if !s.srv.o.AllowRemote && !ip.IsLoopback() {
		return nil, replyNotAllow, fmt.Errorf("%s is not a loopback address", ip)
	}
	return addr, replyOK, nil
}

func (s *session) refusal(dest string) (byte, bool) {
	if code, ok := s.srv.o.Refuse[dest]; ok {
		return code, true
	}
	code, ok := s.srv.o.Refuse["*"]
	return code, ok
}

// serveStream runs the SOCKS5 server side on one multiplexed stream.
func serveStream(s *session, st *smux.Stream) {
	st.SetDeadline(time.Now().Add(socksTimeout))
	var greet [2]byte
	if _, err := io.ReadFull(st, greet[:]); err != nil || greet[0] != socksVersion {
		s.srv.vlogf("session %s: stream %d: bad greeting (%v)", s.id, st.ID(), err)
		st.Close()
		return
	}
	methods := make([]byte, greet[1])
	if _, err := io.ReadFull(st, methods); err != nil {
		st.Close()
		return
	}
	s.slow()
	method := byte(s.srv.o.SocksMethod)
	if _, err := st.Write([]byte{socksVersion, method}); err != nil || method == 0xFF {
		st.Close()
		return
	}
	var req [4]byte
	if _, err := io.ReadFull(st, req[:]); err != nil || req[0] != socksVersion {
		st.Close()
		return
	}
	dest, err := readSocksAddr(st, req[3])
	if err != nil {
		s.slow()
		writeReply(st, replyAtypUnsup, nil, 0)
		st.Close()
		return
	}
	s.slow()
	if code, ok := s.refusal(dest); ok {
		s.srv.connectRefused.Add(1)
		log.Printf("session %s: stream %d: refusing %s with reply %d", s.id, st.ID(), dest, code)
		writeReply(st, code, nil, 0)
		st.Close()
		return
	}
	switch req[1] {
	case cmdConnect:
		serveConnect(s, st, dest)
	case cmdUDP:
		serveUDP(s, st, dest)
	default:
		writeReply(st, replyCmdUnsupp, nil, 0)
		st.Close()
	}
}

func connectReplyCode(err error) byte {
	var ne net.Error
	switch {
	case errors.Is(err, syscall.ECONNREFUSED):
		return replyRefused
	case errors.Is(err, syscall.EHOSTUNREACH), errors.Is(err, syscall.ENETUNREACH),
		errors.As(err, &ne) && ne.Timeout():
		return replyHostUnr
	}
	return replyFailure
}

func serveConnect(s *session, st *smux.Stream, dest string) {
	s.srv.connects.Add(1)
	addr, code, err := s.resolveAllowed("tcp", dest)
	if err == nil && s.srv.bulkLn != nil && addr.String() == s.srv.bulkLn.Addr().String() {
		serveBulkInProcess(s, st)
		return
	}
	var target net.Conn
	if err == nil {
		target, err = net.DialTimeout("tcp", addr.String(), 5*time.Second)
		if err != nil {
			code = connectReplyCode(err)
		}
	}
	if err != nil {
		log.Printf("session %s: stream %d: CONNECT %s failed (reply %d): %v", s.id, st.ID(), dest, code, err)
		writeReply(st, code, nil, 0)
		st.Close()
		return
	}
	local := target.LocalAddr().(*net.TCPAddr)
	if err := writeReply(st, replyOK, local.IP, local.Port); err != nil {
		target.Close()
		st.Close()
		return
	}
	s.srv.vlogf("session %s: stream %d: CONNECT %s", s.id, st.ID(), dest)
	st.SetDeadline(time.Time{})

	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		io.Copy(target, st)
		// The client's FIN: pass the half-close on so the target sees the end of its input.
		if tcp, ok := target.(*net.TCPConn); ok {
			tcp.CloseWrite()
		}
	}()
	io.Copy(st, target)
	st.Close()
	wg.Wait()
	target.Close()
}

// serveUDP carries datagrams inside the stream: each frame from the client is one datagram
// behind a SOCKS5 UDP header, and each reply leaves as one write (so one frame) the same way.
func serveUDP(s *session, st *smux.Stream, dest string) {
	s.srv.udpAssociates.Add(1)
	pc, err := net.ListenUDP("udp", nil)
	if err != nil {
		writeReply(st, replyFailure, nil, 0)
		st.Close()
		return
	}
	if err := writeReply(st, replyOK, net.IPv4zero, 0); err != nil {
		pc.Close()
		st.Close()
		return
	}
	s.srv.vlogf("session %s: stream %d: UDP ASSOCIATE %s", s.id, st.ID(), dest)
	st.SetDeadline(time.Time{})

	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			msg := appendSocksAddr([]byte{0, 0, 0}, from.IP, from.Port)
			msg = append(msg, buf[:n]...)
			if _, err := st.Write(msg); err != nil {
				return
			}
		}
	}()
	buf := make([]byte, 65536)
	for {
		// One read returns one frame's payload at most: one datagram.
		n, err := st.Read(buf)
		if err != nil {
			break
		}
		to, payload, err := parseUDPDatagram(buf[:n])
		if err != nil {
			log.Printf("session %s: stream %d: dropping datagram: %v", s.id, st.ID(), err)
			continue
		}
		addr, _, err := s.resolveAllowed("udp", to)
		if err != nil {
			log.Printf("session %s: stream %d: dropping datagram to %s: %v", s.id, st.ID(), to, err)
			continue
		}
		pc.WriteTo(payload, addr)
	}
	pc.Close()
	st.Close()
}

type byteReader struct{ b []byte }

func (r *byteReader) Read(p []byte) (int, error) {
	if len(r.b) == 0 {
		return 0, io.EOF
	}
	n := copy(p, r.b)
	r.b = r.b[n:]
	return n, nil
}

func parseUDPDatagram(b []byte) (string, []byte, error) {
	if len(b) < 4 {
		return "", nil, errors.New("short UDP header")
	}
	if b[0] != 0 || b[1] != 0 {
		return "", nil, errors.New("reserved bytes not zero")
	}
	if b[2] != 0 {
		return "", nil, errors.New("fragments are not supported")
	}
	r := &byteReader{b[4:]}
	to, err := readSocksAddr(r, b[3])
	if err != nil {
		return "", nil, err
	}
	return to, r.b, nil
}

// serveBulkInProcess answers a CONNECT to the bulk listener from this process, on the stream
// itself. The TLS baseline is served the same way, so a benchmark compares the two protocol
// stacks rather than the tunnel plus a loopback relay that the baseline never pays for.
func serveBulkInProcess(s *session, st *smux.Stream) {
	local := s.srv.bulkLn.Addr().(*net.TCPAddr)
	if err := writeReply(st, replyOK, local.IP, local.Port); err != nil {
		st.Close()
		return
	}
	s.srv.vlogf("session %s: stream %d: CONNECT %s (served in process)", s.id, st.ID(), local)
	st.SetDeadline(time.Time{})
	if err := serveBulk(st); err != nil && !errors.Is(err, io.EOF) {
		log.Printf("bulk in session %s: stream %d: %v", s.id, st.ID(), err)
	}
	st.Close()
}
