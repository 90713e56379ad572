package main

// The bulk listeners measure raw throughput: the same tiny protocol on plain TCP (reached
// through the tunnel with CONNECT) and behind TLS (the baseline a tunnel is compared with),
// both served by this process so the two figures share one peer.
//
// A connection carries requests one after another until it ends:
//   'D' + 8-byte big-endian N: the server sends N bytes.
//   'U' + 8-byte big-endian N: the server reads N bytes, then answers N as 8 bytes big-endian.

import (
	"crypto/rand"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"sync"
)

// Random, so compression on the way gains nothing, and long enough that a deflate window
// never sees a repeat.
const bulkChunk = 1 << 20

var (
	bulkOnce sync.Once
	bulkData []byte
)

func bulkPayload() []byte {
	bulkOnce.Do(func() {
		bulkData = make([]byte, bulkChunk)
		rand.Read(bulkData)
	})
	return bulkData
}

// maxBulk keeps a mistyped length from tying the server up for hours.
const maxBulk = 1 << 40

func serveBulkListener(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			if err := serveBulk(c); err != nil && !errors.Is(err, io.EOF) {
				log.Printf("bulk %s: %v", c.RemoteAddr(), err)
			}
		}()
	}
}

func serveBulk(c io.ReadWriter) error {
	var hdr [9]byte
	buf := make([]byte, 256<<10)
	for {
		if _, err := io.ReadFull(c, hdr[:]); err != nil {
			return err
		}
		n := binary.BigEndian.Uint64(hdr[1:])
		if n > maxBulk {
			return fmt.Errorf("length %d above the limit", n)
		}
		switch hdr[0] {
		case 'D':
			data := bulkPayload()
			for left := n; left > 0; {
				k := uint64(len(data))
				if k > left {
					k = left
				}
				if _, err := c.Write(data[:k]); err != nil {
					return err
				}
				left -= k
			}
		case 'U':
			got, err := io.CopyBuffer(io.Discard, io.LimitReader(c, int64(n)), buf)
			if err != nil {
				return err
			}
			if uint64(got) < n {
				return fmt.Errorf("upload ended after %d of %d bytes", got, n)
			}
			var ans [8]byte
			binary.BigEndian.PutUint64(ans[:], uint64(got))
			if _, err := c.Write(ans[:]); err != nil {
				return err
			}
		default:
			return fmt.Errorf("unknown request %q", hdr[0])
		}
	}
}
